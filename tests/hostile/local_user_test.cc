// What a local user (65534) can do to the protection with the setuid tool and
// the files anyone may open: hold the settings file, stop, trace or limit the
// tool, report loopback or one client in several spellings, set negative
// settings, or run the administration commands. Each attack ends in the sound
// result: denied stays denied, the third failure blocks, nothing is counted
// twice, the machine itself is never shut out.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/db_rows.h"
#include "support/lock_holder.h"
#include "support/program.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace vexotest;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

int tool_as_nobody(const Args &args)
{
    return run_as_nobody([&] { return run_program({.program = VEXO_TOOL_PATH, .args = args}).status; });
}

void become_nobody()
{
    if (::setgroups(0, nullptr) < 0 || ::setresgid(kNobody, kNobody, kNobody) < 0 ||
        ::setresuid(kNobody, kNobody, kNobody) < 0)
        ::_exit(111);
}

// Forks, becomes 65534 (unless it is already) and runs the installed tool
// with args; the child's pid. before_exec runs in the child first (limits the
// caller sets).
pid_t start_tool_as_nobody(const Args &args, void (*before_exec)() = nullptr)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::getuid() != kNobody)
        become_nobody();
    if (before_exec != nullptr)
        before_exec();
    std::vector<char *> argv{const_cast<char *>(VEXO_TOOL_PATH)};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VEXO_TOOL_PATH, argv.data());
    ::_exit(112);
}

int exit_status(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The line of /proc/PID/status that starts with key ("Uid:"), without it.
std::string proc_status(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    return {};
}

class LocalUserTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!nobody_unusable_reason().empty())
            GTEST_SKIP() << nobody_unusable_reason();
        install_tool();
    }
    static void install_tool()
    {
        fs::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
        ASSERT_EQ(::chmod(VEXO_TOOL_PATH, 04755), 0);
    }
};

// A user who holds the world-readable settings file exclusively for ever
// changes no answer and makes nobody wait for the settings.
TEST_F(LocalUserTest, SettingsFileHeldByAUserKeepsADeniedAddressDenied)
{
    put_row({"10.0.0.5"});
    LockHolder holder(VEXO_CONF_PATH, LOCK_EX, std::chrono::milliseconds(0), true);
    ASSERT_TRUE(holder.holding());
    const auto start = Clock::now();
    EXPECT_EQ(tool_as_nobody({"--deny", "10.0.0.5"}), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.5"), 1);
    EXPECT_EQ(VEXOAutoBlockIsEnabled(), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "a reader waited for the settings";
}

// The caller who started the tool cannot stop, kill, trace or limit it once
// it runs, here while it waits for the database to store the block: the
// tool finishes, the address is blocked and the database is whole.
TEST_F(LocalUserTest, CallerCannotStopTraceOrLimitTheToolMidCommit)
{
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(tool_as_nobody({"--attempt", "10.0.0.9", "sshd"}), 0);
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    VEXOAutoBlockDBClose(db);
    ASSERT_EQ(sqlite3_open(VEXO_DB_PATH, &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    int tried[2];
    ASSERT_EQ(::pipe2(tried, O_CLOEXEC), 0);
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        ::close(tried[0]);
        become_nobody();
        pid_t tool = start_tool_as_nobody({"--attempt", "10.0.0.9", "sshd"});
        // Until the tool has become root (its real user is no longer ours).
        const auto give_up = Clock::now() + std::chrono::seconds(5);
        while (proc_status(tool, "Uid:") != "\t0\t0\t0\t0" && Clock::now() < give_up)
            ::usleep(1000);
        // Each attack that succeeds sets a bit.
        int won = 0;
        const std::string ignored = proc_status(tool, "SigIgn:");
        const unsigned long long mask = std::stoull(ignored.empty() ? "0" : ignored, nullptr, 16);
        for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
            if ((mask & (1ULL << (sig - 1))) == 0)
                won |= 1; // a job-control stop from the terminal would hold
        if (::kill(tool, SIGSTOP) == 0 || errno != EPERM)
            won |= 2;
        if (::kill(tool, SIGKILL) == 0 || errno != EPERM)
            won |= 4;
        if (::ptrace(PTRACE_ATTACH, tool, nullptr, nullptr) == 0 || errno != EPERM)
            won |= 8;
        const struct rlimit none = {0, 0};
        if (::prlimit(tool, RLIMIT_FSIZE, &none, nullptr) == 0 || errno != EPERM)
            won |= 16;
        (void)!::write(tried[1], &won, sizeof won);
        ::close(tried[1]);
        ::_exit(exit_status(tool) & 0xff);
    }
    ::close(tried[1]);
    int won = -1;
    EXPECT_EQ(::read(tried[0], &won, sizeof won), static_cast<ssize_t>(sizeof won));
    ::close(tried[0]);
    EXPECT_EQ(won, 0) << "attacks that worked (bits): " << won;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    EXPECT_EQ(exit_status(caller), 0);
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.0.0.9"), AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(integrity_check(), "ok");
}

// A file size limit the caller leaves behind does not kill the tool while it
// records and blocks. Root lifts a lowered hard limit too where it holds
// CAP_SYS_RESOURCE (not in every container).
TEST_F(LocalUserTest, LimitsTheCallerSetDoNotKillTheTool)
{
    static rlim_t hard;
    for (rlim_t h : {RLIM_INFINITY, rlim_t{0}}) {
        if (h == 0 && ::prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE) != 1)
            continue;
        SCOPED_TRACE(h == 0 ? "hard limit 0" : "soft limit 0");
        reset_sandbox();
        write_settings(3, 10, 1);
        install_tool();
        hard = h;
        auto limited = [] {
            const struct rlimit none = {0, hard};
            (void)::setrlimit(RLIMIT_FSIZE, &none);
        };
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(exit_status(start_tool_as_nobody({"--attempt", "10.0.0.9", "sshd"}, limited)), 0);
        EXPECT_EQ(attempt_ips(), std::vector<std::string>{});
        EXPECT_EQ(VEXOAutoBlockIpStatus("10.0.0.9"), AUTOBLOCK_STATUS_DENY);
        EXPECT_EQ(read_jsonl(VEXO_EVENTS_PATH).size(), 1u);
    }
}

// Reports of the machine itself, in any form, never count and never block.
TEST_F(LocalUserTest, LoopbackReportsThroughTheToolNeverBlock)
{
    for (const char *text : {"::ffff:127.0.0.1", "::1", "127.0.0.1", "0:0::1", "localhost"})
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(tool_as_nobody({"--attempt", text, "sshd"}), 0) << text;
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{});
    EXPECT_EQ(db_rows().size(), 0u);
    EXPECT_FALSE(fs::exists(VEXO_EVENTS_PATH));
}

// One client written three ways is one client: blocked on the third report,
// and a reset in another spelling clears it.
TEST_F(LocalUserTest, SpellingsOfOneClientAreCountedOnce)
{
    EXPECT_EQ(tool_as_nobody({"--attempt", "::ffff:10.0.0.5", "sshd"}), 0);
    EXPECT_EQ(tool_as_nobody({"--attempt", "10.0.0.5", "ftpd"}), 0);
    EXPECT_EQ(attempt_ips(), (std::vector<std::string>{"10.0.0.5", "10.0.0.5"}));
    EXPECT_EQ(tool_as_nobody({"--attempt", "::FFFF:10.0.0.5", "smbd"}), 0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "10.0.0.5");
    EXPECT_EQ(rows[0].deny, 1);
    EXPECT_EQ(read_jsonl(VEXO_EVENTS_PATH).size(), 1u);

    EXPECT_EQ(tool_as_nobody({"--attempt", "10.0.0.6", "sshd"}), 0);
    EXPECT_EQ(tool_as_nobody({"--attempt", "::ffff:10.0.0.6", "sshd"}), 0);
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("::ffff:10.0.0.6"), 0);
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{});
}

// A negative count in any key makes the settings unreadable: reports block
// nothing and announce nothing, and the legacy deny file is left for later.
TEST_F(LocalUserTest, NegativeSettingsAreUnreadableAndBlockNothing)
{
    for (const char *key : {"autoblock_expire_days", "autoblock_attempts", "autoblock_attempt_minutes"}) {
        SCOPED_TRACE(key);
        reset_sandbox();
        install_tool();
        std::ostringstream settings;
        settings << "autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n"
                 << key << "=\"-1\"\n";
        write_settings_text(settings.str());
        const auto legacy = std::vector<AutoBlockEntry>{entry(static_cast<int32_t>(::time(nullptr)), "10.0.0.8")};
        write_records(VEXO_LEGACY_DENY_PATH, legacy);
        const std::string legacy_bytes = read_file(VEXO_LEGACY_DENY_PATH);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(tool_as_nobody({"--attempt", "10.0.0.9", "sshd"}), 0);
        EXPECT_EQ(tool_as_nobody({"--deny", "10.0.0.9"}), 0);
        EXPECT_EQ(db_rows().size(), 0u);
        EXPECT_FALSE(fs::exists(VEXO_EVENTS_PATH));
        EXPECT_FALSE(fs::exists(VEXO_NOTIFY_PATH));
        EXPECT_EQ(read_file(VEXO_LEGACY_DENY_PATH), legacy_bytes);
    }
}

// Every administration verb the tool knows (read from its own usage text, so
// a new verb is covered too) is refused to 65534, though the tool runs as
// root entirely by the time it asks.
TEST_F(LocalUserTest, EveryAdministrationVerbIsRefusedToOtherUsers)
{
    ProgramRun help = run_program({.program = VEXO_TOOL_PATH, .args = {"--help"}});
    ASSERT_EQ(help.status, 0);
    std::vector<std::string> verbs;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        while (words >> word && word != "vexoautoblock") {
        }
        if (words >> word && word.rfind("-", 0) != 0 && word != "help")
            verbs.push_back(word);
    }
    ASSERT_GE(verbs.size(), 5u) << help.out;
    put_row({"10.0.0.5"});
    const auto rows = db_rows();
    for (const auto &verb : verbs) {
        for (const Args &args : {Args{verb}, Args{verb, "10.0.0.5"}, Args{verb, "--deny", "10.0.0.7"}})
            EXPECT_EQ(tool_as_nobody(args), 77) << verb;
    }
    EXPECT_EQ(db_rows().size(), rows.size());
}

} // namespace
