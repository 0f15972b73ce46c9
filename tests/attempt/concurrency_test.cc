// Many reporting processes at once: the exclusive lock keeps every attempt
// (a report that waited out its lock puts it in root's pending store, which
// counts as kept), and a shared address is blocked with one row.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "calls/attempts.h"
#include "support/db_rows.h"
#include "support/sandbox.h"

using namespace vexotest;

namespace {

constexpr int kProcesses = 16;
constexpr int kReports = 50;

// What one child reports for its j-th failed login.
std::string address_for(int child, int j)
{
    switch (j % 3) {
    case 0:
        return "192.0.2.200";
    case 1:
        return "2001:db8::200";
    default:
        return "198.51.100." + std::to_string(child + 1);
    }
}

// Exit codes of a reporter child.
constexpr int kChildOk = 0;
constexpr int kChildReportFailed = 1;
constexpr int kChildLostAnAttempt = 2;

// Forks the reporters; they all start when the gate opens, so they contend.
// Returns each child's exit code.
std::vector<int> run_reporters(int reports, const std::function<std::string(int, int)> &address)
{
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) < 0)
        return {};
    std::vector<pid_t> pids;
    for (int child = 0; child < kProcesses; child++) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            clear_syslog();
            int code = kChildOk;
            for (int j = 0; j < reports; j++)
                if (VEXOAutoBlockFailLoginSetWithService(address(child, j).c_str(), "sshd") != 0)
                    code = kChildReportFailed;
            // A lock waited out under load is no loss: the attempt goes to
            // the pending store. Only a store that cannot take it is.
            for (const auto &line : syslog_lines())
                if (line.find("Fail to use the pending store") != std::string::npos)
                    code = kChildLostAnAttempt;
            ::_exit(code);
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]); // opens the gate
    std::vector<int> codes;
    for (pid_t pid : pids) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    return codes;
}

class ConcurrencyTest : public SandboxTest {};

TEST_F(ConcurrencyTest, SixteenReportersLoseAndDoubleNoAttempt)
{
    write_settings(1000000, 10, 1);
    auto codes = run_reporters(kReports, address_for);
    ASSERT_EQ(codes.size(), static_cast<size_t>(kProcesses));
    for (int child = 0; child < kProcesses; child++)
        EXPECT_EQ(codes[child], kChildOk) << "reporter " << child;

    std::map<std::string, int> expected, found;
    for (int child = 0; child < kProcesses; child++)
        for (int j = 0; j < kReports; j++)
            expected[address_for(child, j)]++;
    // The attempts as root's counting sees them: the file's and the pending ones.
    std::vector<AutoBlockEntry> live;
    ASSERT_TRUE(vexo::attempts::list(live, std::time(nullptr), 600));
    for (const auto &e : live)
        found[std::string(vexo::record_text(e))]++;
    EXPECT_EQ(live.size(), static_cast<size_t>(kProcesses * kReports));
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(db_rows().empty());
}

TEST_F(ConcurrencyTest, SixteenReportersOfOneAddressLeaveOneDenyRow)
{
    write_settings(5, 10, 1);
    auto codes = run_reporters(10, [](int, int) { return std::string("203.0.113.77"); });
    ASSERT_EQ(codes.size(), static_cast<size_t>(kProcesses));
    for (int child = 0; child < kProcesses; child++)
        EXPECT_EQ(codes[child], kChildOk) << "reporter " << child;
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "203.0.113.77");
    EXPECT_EQ(rows[0].deny, 1);
}

} // namespace
