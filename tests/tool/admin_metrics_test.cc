// vexoautoblock metrics: OpenMetrics text of the lists by origin, the live
// attempts, enforcement, blocks and the database's health, and the --status
// counters of the daemons that run.
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/program.h"
#include "support/sandbox.h"
#include "tool_run.h"

namespace {

using namespace vexotest;
using namespace tooltest;

// The exposition is well formed: every sample belongs to a family declared
// before it, each family once, and the text ends with "# EOF".
void expect_well_formed(const std::string &text)
{
    std::set<std::string> families;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "unterminated last line";
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("# TYPE ")) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(families.insert(name).second) << "declared twice: " << name;
            EXPECT_TRUE(line.ends_with(" gauge")) << line;
        } else if (!line.starts_with("#")) {
            const std::string name = line.substr(0, line.find_first_of("{ "));
            EXPECT_EQ(families.count(name), 1u) << "undeclared: " << line;
        }
    }
    EXPECT_TRUE(text.ends_with("\n# EOF\n")) << text;
}

class AdminMetricsTest : public SandboxTest {};

TEST_F(AdminMetricsTest, ListsByOriginAttemptsEnforcementAndBlocks)
{
    write_settings_text("autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n"
                        "autoblock_ipv4_prefix=24\n");
    for (const char *a : {"198.51.100.1", "198.51.100.2", "198.51.100.1", "203.0.113.5"})
        ASSERT_EQ(tool({"--attempt", a, "sshd"}).status, 0);
    ASSERT_EQ(tool({"add", "--deny", "192.0.2.1", "192.0.2.2"}).status, 0);
    ASSERT_EQ(tool({"add", "--allow", "192.0.2.9"}).status, 0);
    ProgramRun r = tool({"metrics"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_well_formed(r.out);
    for (const char *sample : {
             "vexoautoblock_enforcement_enabled 1\n",
             "vexoautoblock_database_healthy 1\n",
             "vexoautoblock_settings_faults 0\n",
             "vexoautoblock_entries{list=\"deny\",origin=\"manual\"} 2\n",
             "vexoautoblock_entries{list=\"allow\",origin=\"manual\"} 1\n",
             "vexoautoblock_entries{list=\"deny\",origin=\"automatic\"} 0\n",
             "vexoautoblock_networks{list=\"deny\",origin=\"network\"} 1\n",
             "vexoautoblock_blocks_last_hour 1\n",
             "vexoautoblock_attempts_live 1\n", // the network's were cleared by its block
             "vexoautoblock_attempt_addresses 1\n",
         })
        EXPECT_TRUE(has(r.out, sample)) << sample << r.out;

    // A database that cannot be used: said, and no counts pretend otherwise.
    write_file(VEXO_DB_PATH, std::string(4096, 'x'), 0600);
    write_settings_text("autoblock_attempts=3 # three\nautoblock_attempt_minutes=10\n");
    r = tool({"metrics"});
    EXPECT_EQ(r.status, 0);
    expect_well_formed(r.out);
    EXPECT_TRUE(has(r.out, "vexoautoblock_database_healthy 0\n")) << r.out;
    EXPECT_FALSE(has(r.out, "vexoautoblock_entries{")) << r.out;
    EXPECT_TRUE(has(r.out, "vexoautoblock_enforcement_enabled 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "vexoautoblock_settings_faults 1\n")) << r.out;
}

TEST_F(AdminMetricsTest, RunningDaemonsShowTheirStatusCounters)
{
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        ::execl(VEXOTEST_STATUS_DAEMON, "vexoautoblock-testd", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The pipe closes at the exec (or the child's exit).
    ::close(ready[1]);
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);

    ProgramRun r = tool({"metrics"});
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_well_formed(r.out);
    for (const char *sample : {
             "vexoautoblock_daemon_up{daemon=\"vexoautoblock-testd\"} 1\n",
             "vexoautoblock_daemon_status{daemon=\"vexoautoblock-testd\",field=\"applied\"} 12\n",
             "vexoautoblock_daemon_status{daemon=\"vexoautoblock-testd\",field=\"watching\"} 1\n",
             "vexoautoblock_daemon_status{daemon=\"vexoautoblock-testd\",field=\"sets_deny_v4\"} 3\n",
         })
        EXPECT_TRUE(has(r.out, sample)) << sample << r.out;
    EXPECT_FALSE(has(r.out, "field=\"endpoint\"")) << r.out; // texts are no numbers

    // Once it has stopped it is not there.
    EXPECT_FALSE(has(tool({"metrics"}).out, "vexoautoblock-testd")) << r.out;
}

} // namespace
