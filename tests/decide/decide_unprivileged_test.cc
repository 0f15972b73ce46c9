// The unprivileged branch: a caller that is not root hands the question to
// the tool at the tool's path and reads its exit status. A stand-in records
// the arguments it was given and answers with a chosen status.
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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
        // Runs after the base setup and replaces whatever is at the tool's path. Mode 0755 lets
        // the unprivileged caller execute the copy.
        std::filesystem::copy_file(VEXOTEST_FAKE_TOOL, VEXO_TOOL_PATH,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(VEXO_TOOL_PATH, 0755);
    }
    static void answer_with(int status) { write_file(path("/tmp/fake-tool-status"), std::to_string(status), 0644); }
    // The arguments the stand-in got after its own name; empty when it did not run.
    static std::vector<std::string> tool_arguments()
    {
        // The file is removed after it is read, so arguments of an earlier run cannot pass for
        // those of the next one.
        std::string bytes = read_file(path("/tmp/fake-tool-args"));
        std::vector<std::string> args;
        // Each argument ends in a NUL byte. An empty one is kept: a name followed by two NULs
        // gives the name and then "".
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
    // Status 0 means "not denied" to one query and "allowed" to the other; 1 means "denied" and
    // "not allowed". Other statuses give 0 for both.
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
    // An address that looks like an option, holds shell characters or is empty must still arrive
    // as one argument, neither split nor expanded nor dropped.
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
    // run_as_nobody() hands back a single int, so the three results are packed into bits. The
    // fake's call counts are read inside the function too, next to the calls they describe.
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
        // The report returns 0 for each status, since the tool's answer is no verdict on the
        // report itself. A null service leaves the last argument out instead of passing an empty
        // one.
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
    // Builds a function that makes the query and checks its error record in the same run, because
    // only one value comes back. The file name tells which of the two queries recorded the error.
    auto ask = [](int (*query)(const char *), const char *file) {
        return [query, file] {
            int answer = query("10.0.0.5");
            return answer == 0 && VLIBCErrGet() == ERR_OPERATION_FAILED && std::string(VLIBCErrorGetFile()) == file;
        };
    };
    EXPECT_EQ(run_as_nobody(ask(VEXOAutoBlockCheckDenied, "autoblock_check_denied.cc")), 1);
    EXPECT_EQ(run_as_nobody(ask(VEXOAutoBlockInWhiteList, "autoblock_in_white_list.cc")), 1);
}

// A host that ignores SIGCHLD (the kernel reaps its children) or reaps every
// child in a handler of its own still learns the tool's answer, in both
// senses, and keeps its disposition.
void reap_every_child(int)
{
    // waitpid() sets errno, for instance to ECHILD once no child is left, and the handler may
    // interrupt code that is about to read it.
    const int saved = errno;
    // Several children can end behind one SIGCHLD, so the loop reaps until none is ready; WNOHANG
    // keeps it from blocking.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

TEST_F(UnprivilegedDecideTest, ToolAnswerIsLearntWhateverTheHostDoesWithSigchld)
{
    SKIP_UNLESS_NOBODY_USABLE();
    const struct {
        const char *host;
        void (*handler)(int);
    } hosts[] = {{"ignores SIGCHLD", SIG_IGN}, {"reaps in a handler", reap_every_child}};
    for (const auto &h : hosts) {
        for (int status : {0, 1}) {
            SCOPED_TRACE(std::string(h.host) + ", tool answers " + std::to_string(status));
            answer_with(status);
            const int result = run_as_nobody([&h] {
                struct sigaction sa = {};
                sa.sa_handler = h.handler; // no SA_RESTART: the waits see EINTR
                sigemptyset(&sa.sa_mask);
                ::sigaction(SIGCHLD, &sa, nullptr);
                // Emptied here so that the check for an empty log below covers only the three
                // calls.
                clear_syslog();
                const int denied = VEXOAutoBlockCheckDenied("10.0.0.5");
                const int allowed = VEXOAutoBlockInWhiteList("10.0.0.5");
                const int reported = VEXOAutoBlockFailLoginSetWithService("10.0.0.5", "sshd") == 0;
                struct sigaction now = {};
                ::sigaction(SIGCHLD, nullptr, &now);
                const int kept = now.sa_handler == h.handler && syslog_lines().empty();
                return denied << 3 | allowed << 2 | reported << 1 | kept;
            });
            // Status 1 gives 0b1011 (denied, reported, kept) and status 0 gives 0b0111 (allowed,
            // reported, kept). The two low bits are expected in both cases.
            EXPECT_EQ(result, (status == 1 ? 0b1000 : 0b0100) | 0b11);
            EXPECT_EQ(tool_arguments(), (Args{"--attempt", "10.0.0.5", "sshd"}));
        }
    }
}

// No answer (the tool missing, or killed) refuses nobody and is logged once
// per hand-over.
TEST_F(UnprivilegedDecideTest, UnlearntAnswerIsLoggedOnceAndRefusesNobody)
{
    SKIP_UNLESS_NOBODY_USABLE();
    for (bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "tool missing" : "tool killed");
        if (missing)
            ::unlink(VEXO_TOOL_PATH);
        else
            answer_with(-SIGKILL);
        const int result = run_as_nobody([] {
            clear_syslog();
            const int denied = VEXOAutoBlockCheckDenied("10.0.0.5");
            const int logged = static_cast<int>(syslog_lines().size());
            const int line = syslog_contains("Fail to learn the answer of [" VEXO_TOOL_PATH " --deny] for [10.0.0.5]");
            return denied << 4 | logged << 1 | line;
        });
        // Denied is 0, one logged line shifted by one gives 2, and the matching text adds 1: 3 in
        // all. A second line in the log would make it 5.
        EXPECT_EQ(result, 0b00011);
    }
}

} // namespace
