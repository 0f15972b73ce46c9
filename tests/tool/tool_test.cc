// The privileged tool: its command lines and exit statuses, its refusal to
// work without root, and the whole road from an unprivileged service through
// the setuid tool to the block database.
#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "support/program.h"
#include "support/sandbox.h"
#include "support/db_rows.h"

namespace {

using namespace vexotest;

ProgramRun run_program(const std::string &program, const std::vector<std::string> &args, bool closed_std = false)
{
    return vexotest::run_program({.program = program, .args = args, .closed_std = closed_std});
}

ProgramRun run_tool(const std::vector<std::string> &args, bool closed_std = false)
{
    return run_program(VEXOTEST_TOOL, args, closed_std);
}

class ToolTest : public SandboxTest {
protected:
    static int status_of(const char *present)
    {
        sqlite3 *db = nullptr;
        if (VEXOAutoBlockDBOpen(&db) < 0)
            return -100;
        int status = VEXOAutoBlockDbIpStatus(db, present);
        VEXOAutoBlockDBClose(db);
        return status;
    }
    // The tool as it is installed: at its fixed path, root's, mode 4755.
    static void install_tool(mode_t mode)
    {
        std::filesystem::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
        ASSERT_EQ(::chmod(VEXO_TOOL_PATH, mode), 0);
    }
};

TEST_F(ToolTest, AnythingButAnExactCommandLineIsAUsageError)
{
    using Args = std::vector<std::string>;
    const Args cases[] = {
        {},
        {"--deny"},
        {"--deny", "10.0.0.5", "extra"},
        {"--in-white-list"},
        {"--in-white-list", "10.0.0.5", "extra"},
        {"--attempt"},
        {"--attempt", "10.0.0.5", "ssh", "extra"},
        {"--deny=10.0.0.5"},
        {"10.0.0.5", "--deny"},
        {"--DENY", "10.0.0.5"},
        {"-d", "10.0.0.5"},
        {"--", "--deny", "10.0.0.5"},
        {""},
    };
    for (const auto &args : cases) {
        ProgramRun r = run_tool(args);
        EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("vexoautoblock --attempt ADDRESS [SERVICE]\n"), std::string::npos) << r.err;
    }
    // No library call was made: the database was never opened.
    EXPECT_FALSE(std::filesystem::exists(VEXO_DB_PATH));
}

TEST_F(ToolTest, DenyAndAllowAnswerByExitStatusInOppositeSenses)
{
    put_row({"10.0.0.5", 1});
    put_row({"10.0.0.6", 0});
    static const struct {
        const char *option, *address;
        int status;
    } cases[] = {
        {"--deny", "10.0.0.5", 1},          {"--deny", "10.0.0.6", 0},          {"--deny", "10.0.0.7", 0},
        {"--in-white-list", "10.0.0.6", 0}, {"--in-white-list", "10.0.0.5", 1}, {"--in-white-list", "10.0.0.7", 1},
        {"--in-white-list", "127.0.0.1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_tool({c.option, c.address}).status, c.status) << c.option << " " << c.address;
}

TEST_F(ToolTest, OperandThatBeginsWithADashIsAnAddress)
{
    put_row({"10.0.0.6", 0});
    // Neither is an address, so neither is denied nor allowed, and neither
    // is read as the option it looks like.
    EXPECT_EQ(run_tool({"--deny", "--in-white-list"}).status, 0);
    EXPECT_EQ(run_tool({"--in-white-list", "--deny"}).status, 1);
    EXPECT_EQ(run_tool({"--in-white-list", "-10.0.0.6"}).status, 1);
    EXPECT_EQ(run_tool({"--attempt", "--deny", "--in-white-list"}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(VEXO_ATTEMPT_PATH)); // nothing was recorded
}

TEST_F(ToolTest, AttemptReportsAFailedLoginAndBlocksAtTheThreshold)
{
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(run_tool({"--attempt", "10.1.2.3", "sshd"}).status, 0);
    EXPECT_EQ(status_of("10.1.2.3"), AUTOBLOCK_STATUS_NONE);
    EXPECT_EQ(read_records(VEXO_ATTEMPT_PATH).size(), 2u);
    EXPECT_EQ(run_tool({"--attempt", "10.1.2.3"}).status, 0); // without a service
    EXPECT_EQ(status_of("10.1.2.3"), AUTOBLOCK_STATUS_DENY);
    // An address that resolves to nothing is a failed report.
    EXPECT_EQ(run_tool({"--attempt", "", "sshd"}).status, 1);
}

TEST_F(ToolTest, ClosedStandardDescriptorsAreReopenedBeforeAnyWork)
{
    put_row({"10.0.0.5", 1});
    EXPECT_EQ(run_tool({"--deny", "10.0.0.5"}, true).status, 1);
    EXPECT_EQ(run_tool({"--in-white-list", "127.0.0.1"}, true).status, 0);
    EXPECT_EQ(run_tool({"--bogus"}, true).status, 64);
}

TEST_F(ToolTest, ToolWithoutRootRefusesBeforeAnyLibraryCall)
{
    SKIP_UNLESS_NOBODY_USABLE();
    install_tool(0755); // no setuid bit: runs as the caller
    put_row({"10.0.0.5", 1});
    int refused = run_as_nobody([] {
        ProgramRun deny = run_program(VEXO_TOOL_PATH, {"--deny", "10.0.0.5"});
        ProgramRun attempt = run_program(VEXO_TOOL_PATH, {"--attempt", "10.0.0.5", "sshd"});
        ProgramRun usage = run_program(VEXO_TOOL_PATH, {"--deny"});
        return deny.status == 77 && attempt.status == 77 && usage.status == 64 &&
               deny.err.find("not running as root") != std::string::npos;
    });
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(std::filesystem::exists(VEXO_ATTEMPT_PATH));
}

TEST_F(ToolTest, UnprivilegedServiceBlocksAndChecksThroughTheSetuidTool)
{
    SKIP_UNLESS_NOBODY_USABLE();
    install_tool(04755);
    int result = run_as_nobody([] {
        int reports = 0;
        for (int i = 0; i < 3; i++)
            reports += VEXOAutoBlockFailLoginSetWithService("10.1.2.3", i == 0 ? nullptr : "sshd") == 0;
        int denied = VEXOAutoBlockCheckDenied("10.1.2.3");
        int allowed = VEXOAutoBlockInWhiteList("10.1.2.3");
        int loopback = VEXOAutoBlockInWhiteList("127.0.0.1");
        int other = VEXOAutoBlockCheckDenied("10.1.2.4");
        return reports << 4 | denied << 3 | allowed << 2 | loopback << 1 | other;
    });
    EXPECT_EQ(result, 3 << 4 | 1 << 3 | 0 << 2 | 1 << 1 | 0);
    EXPECT_EQ(status_of("10.1.2.3"), AUTOBLOCK_STATUS_DENY);
    // The database was made by root for root, as the library makes it.
    struct stat st {};
    ASSERT_EQ(::stat(VEXO_DB_PATH, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto &e : read_records(VEXO_ATTEMPT_PATH))
        EXPECT_STRNE(e.ip, "10.1.2.3"); // cleared when it was blocked
}

TEST_F(ToolTest, InstallMakesTheToolSetuidRootWithAnAbsoluteRunpath)
{
    // A setuid program ignores LD_LIBRARY_PATH and a relative or $ORIGIN path.
    std::string stage = VEXO_BUILD_DIR "/tool-install-check";
    std::filesystem::remove_all(stage);
    std::string log = stage + ".log";
    std::string cmd = "DESTDIR='" + stage + "' '" VEXOTEST_CMAKE "' --install '" VEXO_BUILD_DIR "' > '" + log + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(log);
    std::string tool = stage + VEXO_TOOL_PATH;
    struct stat st {};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0) << read_file(log);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    std::string dyn_file = stage + ".dynamic";
    ASSERT_EQ(std::system(("readelf -d '" + tool + "' > '" + dyn_file + "'").c_str()), 0);
    std::string dyn = read_file(dyn_file);
    size_t at = dyn.find("(RUNPATH)");
    ASSERT_NE(at, std::string::npos) << dyn;
    size_t open = dyn.find('[', at);
    ASSERT_NE(open, std::string::npos);
    EXPECT_EQ(dyn.substr(open, 2), "[/") << dyn;
    EXPECT_EQ(dyn.find("$ORIGIN", at), std::string::npos) << dyn;
    EXPECT_NE(dyn.find("[libvexocore.so.1]"), std::string::npos) << dyn; // found through this RUNPATH
    // Hardened as a setuid program: a position-independent executable with
    // every symbol bound at start-up, its relocations then read-only.
    size_t flags = dyn.find("(FLAGS_1)");
    ASSERT_NE(flags, std::string::npos) << dyn;
    std::string flags_line = dyn.substr(flags, dyn.find('\n', flags) - flags);
    EXPECT_NE(flags_line.find(" NOW"), std::string::npos) << flags_line;
    EXPECT_NE(flags_line.find(" PIE"), std::string::npos) << flags_line;
    std::string seg_file = stage + ".segments";
    ASSERT_EQ(std::system(("readelf -lW '" + tool + "' > '" + seg_file + "'").c_str()), 0);
    EXPECT_NE(read_file(seg_file).find("GNU_RELRO"), std::string::npos);
    std::filesystem::remove_all(stage);
}

} // namespace
