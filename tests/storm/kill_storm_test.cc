// The kill storm: 16 processes report failed logins in a loop and are killed
// with SIGKILL at random moments, and restarted, for about 20 seconds. A
// killed reporter may die anywhere: inside its scan of the attempt file,
// inside its append, inside a database transaction. Afterwards the attempt
// file holds only whole records of reported addresses, the database is
// whole, and an address denied before the storm is still denied.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/db_rows.h"
#include "support/sandbox.h"

namespace {

constexpr int kProcesses = 16;
constexpr auto kStorm = std::chrono::seconds(20);
constexpr const char *kDeniedBefore = "192.0.2.200";

std::vector<std::string> reported_addresses()
{
    std::vector<std::string> out;
    for (int i = 0; i < 24; i++)
        out.push_back("10.66." + std::to_string(i / 8) + "." + std::to_string(i % 8 + 1));
    for (int i = 0; i < 8; i++)
        out.push_back("2001:db8:66::" + std::to_string(i + 1));
    return out;
}

// Reports made to completion, summed over every process (shared memory).
struct Shared {
    std::atomic<long> reports;
};

[[noreturn]] void reporter(Shared *shared, const std::vector<std::string> &addresses, unsigned seed)
{
    std::minstd_rand rng(seed);
    for (;;) {
        const std::string &a = addresses[rng() % addresses.size()];
        VEXOAutoBlockFailLoginSetWithService(a.c_str(), "storm");
        shared->reports.fetch_add(1, std::memory_order_relaxed);
        vexotest::clear_syslog(); // the capture would only grow
    }
}

class KillStorm : public vexotest::SandboxTest {};

TEST_F(KillStorm, KilledReportersLeaveWholeRecordsAndAWholeDatabase)
{
    vexotest::write_settings(5, 10, 1);
    ASSERT_EQ(VEXOAutoBlockIPAddWithService(kDeniedBefore, "setup"), 0);
    ASSERT_EQ(VEXOAutoBlockCheckDenied(kDeniedBefore), 1);
    const std::vector<std::string> addresses = reported_addresses();

    auto *shared = static_cast<Shared *>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) Shared{};

    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    unsigned seeds = 1;
    auto start = [&] {
        unsigned seed = seeds++;
        pid_t pid = ::fork();
        if (pid == 0)
            reporter(shared, addresses, seed);
        return pid;
    };
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; i++)
        pids.push_back(start());
    for (pid_t p : pids)
        ASSERT_GT(p, 0);

    // Kill one reporter at a random moment, then start its successor.
    long kills = 0;
    const auto end = std::chrono::steady_clock::now() + kStorm;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        size_t victim = rng() % pids.size();
        ::kill(pids[victim], SIGKILL);
        ::waitpid(pids[victim], nullptr, 0);
        kills++;
        pids[victim] = start();
        ASSERT_GT(pids[victim], 0);
    }
    for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    kills += static_cast<long>(pids.size());
    const long reports = shared->reports.load();
    ::munmap(shared, sizeof(Shared));

    // Whole records only, each of an address that was reported.
    struct stat st;
    ASSERT_EQ(::stat(VEXO_ATTEMPT_PATH, &st), 0);
    EXPECT_EQ(st.st_size % 44, 0) << "part of a record in the attempt file: " << st.st_size << " bytes";
    const std::set<std::string> known(addresses.begin(), addresses.end());
    long live = 0;
    for (const AutoBlockEntry &e : vexotest::read_records(VEXO_ATTEMPT_PATH)) {
        if (e.time == 0 || e.ip[0] == '\0')
            continue;
        live++;
        std::string ip(e.ip, strnlen(e.ip, sizeof e.ip));
        EXPECT_TRUE(known.count(ip) == 1) << "record of an address never reported: " << ip;
    }

    EXPECT_EQ(vexotest::integrity_check(), "ok");
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kDeniedBefore), 1) << "a denied address is denied no more";
    size_t denied = 0;
    for (const auto &r : vexotest::db_rows()) {
        EXPECT_TRUE(r.ip == kDeniedBefore || known.count(r.ip) == 1) << "row of an unknown address: " << r.ip;
        denied += r.deny == 1 ? 1 : 0;
    }
    for (const auto &line : {VEXO_EVENTS_PATH, VEXO_NOTIFY_PATH})
        EXPECT_NO_THROW(vexotest::read_jsonl(line)) << "half-written line in " << line;
    // The library still works on what the storm left.
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("10.66.9.9", "after"), 0);

    EXPECT_GT(reports, 0);
    EXPECT_GT(kills, kProcesses);
    std::printf("kill storm: %d processes, %ld kills, %ld reports completed, %ld live records of %ld slots, "
                "%zu deny rows\n",
                kProcesses, kills, reports, live, static_cast<long>(st.st_size / 44), denied);
    RecordProperty("kills", static_cast<int>(kills));
    RecordProperty("reports", static_cast<int>(reports));
}

} // namespace
