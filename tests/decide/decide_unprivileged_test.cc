// The unprivileged branch: a caller that is not root hands the question to
// the tool at the tool's path and reads its exit status. A stand-in records
// the arguments it was given and answers with a chosen status.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "support/sandbox.h"

namespace {

using namespace vexotest;

class UnprivilegedDecideTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        std::filesystem::copy_file(VEXOTEST_FAKE_TOOL, VEXO_TOOL_PATH,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(VEXO_TOOL_PATH, 0755);
    }
    static void answer_with(int status) { write_file(path("/tmp/fake-tool-status"), std::to_string(status), 0644); }
    // The arguments the stand-in got after its own name; empty when it did not run.
    static std::vector<std::string> tool_arguments()
    {
        std::string bytes = read_file(path("/tmp/fake-tool-args"));
        std::vector<std::string> args;
        for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(bytes.substr(start, end - start));
        ::unlink(path("/tmp/fake-tool-args").c_str());
        return args;
    }
    using Args = std::vector<std::string>;
};

TEST_F(UnprivilegedDecideTest, ExitStatusIsReadInOppositeSensesForTheTwoQueries)
{
    SKIP_UNLESS_NOBODY_USABLE();
    static const struct {
        int status, denied, allowed;
    } cases[] = {{0, 0, 1}, {1, 1, 0}, {2, 0, 0}, {64, 0, 0}};
    for (const auto &c : cases) {
        answer_with(c.status);
        EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockCheckDenied("10.0.0.5"); }), c.denied) << c.status;
        EXPECT_EQ(tool_arguments(), (Args{"--deny", "10.0.0.5"}));
        EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockInWhiteList("10.0.0.5"); }), c.allowed) << c.status;
        EXPECT_EQ(tool_arguments(), (Args{"--in-white-list", "10.0.0.5"}));
    }
}

TEST_F(UnprivilegedDecideTest, AddressIsPassedUnchangedAsOneArgument)
{
    SKIP_UNLESS_NOBODY_USABLE();
    answer_with(1);
    EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockCheckDenied("--in-white-list"); }), 1);
    EXPECT_EQ(tool_arguments(), (Args{"--deny", "--in-white-list"}));
    EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockInWhiteList("a b;$(x) 'c'"); }), 0);
    EXPECT_EQ(tool_arguments(), (Args{"--in-white-list", "a b;$(x) 'c'"}));
    EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockInWhiteList(""); }), 0);
    EXPECT_EQ(tool_arguments(), (Args{"--in-white-list", ""}));
}

TEST_F(UnprivilegedDecideTest, UnprivilegedBranchNeitherResolvesNorOpensTheDatabase)
{
    SKIP_UNLESS_NOBODY_USABLE();
    answer_with(1);
    write_settings(0, 0, 0); // switched off: only the tool may say so
    int result = run_as_nobody([] {
        int denied = VEXOAutoBlockCheckDenied("localhost");
        int allowed = VEXOAutoBlockInWhiteList("127.0.0.1");
        int untouched = fake::calls(fake::Kind::Lookup) == 0 && fake::calls(fake::Kind::Settings) == 0;
        return denied << 2 | allowed << 1 | untouched;
    });
    EXPECT_EQ(result, 0b101);
    EXPECT_FALSE(std::filesystem::exists(VEXO_DB_PATH));
}

TEST_F(UnprivilegedDecideTest, FailedLoginReportIsHandledWhateverTheToolAnswers)
{
    SKIP_UNLESS_NOBODY_USABLE();
    for (int status : {0, 1, 2}) {
        answer_with(status);
        EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockFailLoginSetWithService("10.0.0.5", "sshd"); }), 0);
        EXPECT_EQ(tool_arguments(), (Args{"--attempt", "10.0.0.5", "sshd"}));
        EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockFailLoginSetWithService("10.0.0.5", nullptr); }), 0);
        EXPECT_EQ(tool_arguments(), (Args{"--attempt", "10.0.0.5"}));
    }
}

TEST_F(UnprivilegedDecideTest, ToolThatCannotRunAnswersZeroWithOperationFailed)
{
    SKIP_UNLESS_NOBODY_USABLE();
    ::unlink(VEXO_TOOL_PATH);
    auto ask = [](int (*query)(const char *), const char *file) {
        return [query, file] {
            int answer = query("10.0.0.5");
            return answer == 0 && VLIBCErrGet() == ERR_OPERATION_FAILED && std::string(VLIBCErrorGetFile()) == file;
        };
    };
    EXPECT_EQ(run_as_nobody(ask(VEXOAutoBlockCheckDenied, "autoblock_check_denied.cc")), 1);
    EXPECT_EQ(run_as_nobody(ask(VEXOAutoBlockInWhiteList, "autoblock_in_white_list.cc")), 1);
}

} // namespace
