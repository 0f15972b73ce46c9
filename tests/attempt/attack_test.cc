// The attempt file under attack: a local user (65534) who can only run the
// setuid tool and write the world-writable attempt file tries to crash root's
// reporters, stall them or make them lose or double-count attempts. Each case
// asserts the sound result: no signal death, the address blocked, nothing
// counted twice, the database whole. Holders are killed, never waited for.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <grp.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "attempt/pending.h"
#include "fastsleep/fastsleep.h"
#include "support/db_rows.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kAttempts = VEXO_ATTEMPT_PATH;

bool drop_to_nobody()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// A forked child that runs setup (as 65534 unless told otherwise), says
// through a pipe whether it worked, then runs loop for ever (or just waits)
// until the destructor kills it.
class Attacker {
public:
    Attacker(std::function<bool()> setup, std::function<void()> loop = {}, bool as_nobody = true)
    {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            const char ok = (!as_nobody || drop_to_nobody()) && setup() ? 1 : 0;
            if (::write(p[1], &ok, 1) != 1)
                ::_exit(1);
            for (;;) {
                if (loop)
                    loop();
                else
                    ::pause();
            }
        }
        ::close(p[1]);
        char ok = 0;
        ready_ = pid_ > 0 && ::read(p[0], &ok, 1) == 1 && ok == 1;
        ::close(p[0]);
    }
    Attacker(const Attacker &) = delete;
    Attacker &operator=(const Attacker &) = delete;
    ~Attacker() { stop(); }
    bool ready() const { return ready_; }
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The tool's exit status for "--attempt address sshd" run by 65534, or
// 1000 + the signal that ended it.
int report_through_tool(const std::string &address)
{
    return run_as_nobody([&] {
        const char *argv[] = {VEXO_TOOL_PATH, "--attempt", address.c_str(), "sshd", nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, VEXO_TOOL_PATH, nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    });
}

bool denied(const std::string &address)
{
    for (const DbRow &r : db_rows())
        if (r.ip == address)
            return r.deny == 1;
    return false;
}

int live_in_file(const std::string &address)
{
    int n = 0;
    for (const AutoBlockEntry &e : read_records(kAttempts))
        n += e.time != 0 && address == e.ip;
    return n;
}

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

class AttackTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        fs::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
        ASSERT_EQ(::chmod(VEXO_TOOL_PATH, 04755), 0);
        // The file as root's reporters leave it: root's, mode 0666.
        write_records(kAttempts, {entry(now() - 30, "198.51.100.99")});
        ASSERT_EQ(::chmod(kAttempts.c_str(), 0666), 0);
    }
    void TearDown() override
    {
        if (fs::exists(VEXO_DB_PATH)) {
            EXPECT_EQ(integrity_check(), "ok");
        }
        SandboxTest::TearDown();
    }
};

// The tool's three reports each come back within about a second although
// the attack stays, and the third blocks the address.
void expect_three_reports_block(const std::string &address)
{
    for (int i = 0; i < 3; i++) {
        const auto t0 = Clock::now();
        EXPECT_EQ(report_through_tool(address), 0) << "report " << i;
        EXPECT_LT(Clock::now() - t0, 5s) << "report " << i;
    }
    EXPECT_TRUE(denied(address));
}

// Cut short and stretched again and again under root's reporters: none of
// them dies of a signal, each ends normally.
TEST_F(AttackTest, FileCutUnderRootReportsKillsNoReporter)
{
    SKIP_UNLESS_NOBODY_USABLE();
    unsigned seed = 1;
    Attacker cutter([] { return ::access(kAttempts.c_str(), W_OK) == 0; },
                    [&seed] {
                        const int fd = ::open(kAttempts.c_str(), O_RDWR | O_CLOEXEC);
                        seed = seed * 1103515245 + 12345;
                        (void)!::ftruncate(fd, (seed >> 8) % 2 ? 0 : 44L * 8192 + (seed >> 12) % 4096);
                        ::close(fd);
                    });
    ASSERT_TRUE(cutter.ready());
    for (int i = 0; i < 40; i++) {
        const std::string address = "192.0.2." + std::to_string(i + 1);
        EXPECT_EQ(run_in_child([&] { return VEXOAutoBlockFailLoginSetWithService(address.c_str(), "sshd"); }), 0)
            << "report " << i << " died";
    }
}

// A FIFO kept full, a read-only holder of the exclusive lock: the tool's
// reports never hang, and the third blocks the address through the pending
// store. Once the attack ends, the next report merges the store into the
// file exactly once, and the block's unfinished reset drops the address's
// records there.
TEST_F(AttackTest, PlantedFifoOrHeldLockStillBlocksOnTheThirdReport)
{
    SKIP_UNLESS_NOBODY_USABLE();
    const struct {
        const char *name;
        bool fifo;
        std::function<bool()> attack;
    } attacks[] = {
        {"flock on a read-only open", false,
         [] {
             const int fd = ::open(kAttempts.c_str(), O_RDONLY | O_CLOEXEC);
             return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
         }},
        {"full fifo", true,
         [] {
             const int fd = ::open(kAttempts.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             const char block[4096] = {};
             while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
             }
             return fd >= 0;
         }},
    };
    int round = 0;
    for (const auto &a : attacks) {
        SCOPED_TRACE(a.name);
        const std::string address = "203.0.113." + std::to_string(++round);
        if (a.fifo) {
            ASSERT_EQ(::unlink(kAttempts.c_str()), 0);
            ASSERT_EQ(run_as_nobody([] { return ::mkfifo(kAttempts.c_str(), 0666); }), 0);
        }
        Attacker attacker(a.attack);
        ASSERT_TRUE(attacker.ready());
        expect_three_reports_block(address);
        attacker.stop();
        if (a.fifo)
            continue;
        // The merge: the blocked address's records are dropped by its
        // recorded reset, another address is counted once.
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("198.51.100.7", "sshd"), 0);
        EXPECT_EQ(live_in_file(address), 0);
        EXPECT_EQ(live_in_file("198.51.100.7"), 1);
        EXPECT_EQ(vexo::attempts::count("198.51.100.7", now(), 600), 1);
        EXPECT_EQ(vexo::attempts::count(address, now(), 600), 0);
        EXPECT_EQ(read_file(VEXO_PENDING_PATH), "") << "the store is merged and emptied";
    }
}

// A forged record dated 2^31-1 is stale: it neither counts nor keeps its
// slot, so the address's first genuine failures count from nothing.
TEST_F(AttackTest, ForgedFutureRecordDoesNotCount)
{
    SKIP_UNLESS_NOBODY_USABLE();
    ASSERT_EQ(run_as_nobody([] {
                  const int fd = ::open(kAttempts.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                  const AutoBlockEntry forged = entry(INT32_MAX, "192.0.2.8");
                  return fd >= 0 && ::write(fd, &forged, sizeof forged) == sizeof forged ? 0 : 1;
              }),
              0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(report_through_tool("192.0.2.8"), 0);
    EXPECT_FALSE(denied("192.0.2.8"));
    for (const AutoBlockEntry &e : read_records(kAttempts))
        EXPECT_NE(e.time, INT32_MAX);
    EXPECT_EQ(report_through_tool("192.0.2.8"), 0);
    EXPECT_TRUE(denied("192.0.2.8"));
}

// truncate -s 64G: the holes are not read, the counting compacts the file
// back to its live records, and the unprivileged reset walks it in moments.
TEST_F(AttackTest, FileStretchedTo64GigabytesCostsOnlyItsData)
{
    SKIP_UNLESS_NOBODY_USABLE();
    write_records(kAttempts, {entry(now() - 20, "192.0.2.9"), entry(now() - 10, "192.0.2.9")});
    ASSERT_EQ(::chmod(kAttempts.c_str(), 0666), 0);
    const auto stretch = [] { return ::truncate(kAttempts.c_str(), 64LL << 30) == 0 ? 0 : errno; };
    ASSERT_EQ(run_as_nobody(stretch), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockFailLoginReset("192.0.2.77"); }), 0);
    EXPECT_LT(Clock::now() - t0, 5s);

    t0 = Clock::now();
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.9", "sshd"), 0);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_TRUE(denied("192.0.2.9")) << "the two records before the holes counted";
    EXPECT_LE(read_file(kAttempts).size(), 3u * 44u);
    EXPECT_TRUE(syslog_contains("compacted to 2"));
}

// More live records than the bound: the oldest go, the file ends at the bound.
TEST_F(AttackTest, FileOverTheBoundKeepsItsNewestRecords)
{
    constexpr size_t kBound = 1048576;
    std::vector<AutoBlockEntry> records(kBound + 10, entry(now() - 100, "10.9.9.9"));
    for (size_t i = 0; i < 11; i++)
        records[kBound - i] = entry(now() - 500, "10.1.1.1"); // the 11 oldest
    write_records(kAttempts, records);
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.10", "sshd"), 0);
    EXPECT_EQ(read_file(kAttempts).size(), kBound * 44u);
    EXPECT_EQ(live_in_file("10.1.1.1"), 0);
    EXPECT_EQ(live_in_file("192.0.2.10"), 1);
    EXPECT_TRUE(syslog_contains("11 oldest dropped"));
}

// flock on a read-only open of the attempt file, as any local user may.
bool hold_attempt_lock()
{
    const int fd = ::open(kAttempts.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
}

// A lock held for ever: the report that blocks waits once, about a second
// in all (the pauses asked for are counted); the block's reset goes to the
// pending store at once, and the next report that holds the lock drops the
// address's records.
TEST_F(AttackTest, HeldLockCostsTheBlockingReportOneWait)
{
    SKIP_UNLESS_NOBODY_USABLE();
    write_records(kAttempts, {entry(now() - 30, "192.0.2.11"), entry(now() - 20, "192.0.2.11")});
    ASSERT_EQ(::chmod(kAttempts.c_str(), 0666), 0);
    Attacker holder(hold_attempt_lock);
    ASSERT_TRUE(holder.ready());
    reset_sleep_counts();
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.11", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.11"));
    EXPECT_GE(slept_micros(), 900'000);
    EXPECT_LE(slept_micros(), 1'010'000) << "one wait, not one per step";
    holder.stop();
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("198.51.100.7", "sshd"), 0);
    EXPECT_EQ(live_in_file("192.0.2.11"), 0);
    EXPECT_EQ(live_in_file("198.51.100.7"), 1);
}

// Stretched to 4 GiB with the lock held: the read without the lock takes only
// the last 1 048 576 records by offset, so a report's cost does not grow with
// the file; records before them do not count.
TEST_F(AttackTest, HeldLockOnAStretchedFileReadsOnlyItsLastRecords)
{
    SKIP_UNLESS_NOBODY_USABLE();
    constexpr off_t kSize = 4LL << 30;
    constexpr off_t kTail = 1048576LL * 44;
    const off_t whole = kSize - kSize % 44;
    ASSERT_EQ(run_as_nobody([&] {
                  const int fd = ::open(kAttempts.c_str(), O_WRONLY | O_CLOEXEC);
                  const AutoBlockEntry early[2] = {entry(now() - 30, "192.0.2.12"), entry(now() - 20, "192.0.2.12")};
                  const AutoBlockEntry late[2] = {entry(now() - 30, "192.0.2.13"), entry(now() - 20, "192.0.2.13")};
                  const bool ok = fd >= 0 && ::ftruncate(fd, kSize) == 0 &&
                                  ::pwrite(fd, early, sizeof early, 0) == sizeof early &&
                                  ::pwrite(fd, late, sizeof late, whole - kTail) == sizeof late;
                  return ok ? 0 : errno;
              }),
              0);
    Attacker holder(hold_attempt_lock);
    ASSERT_TRUE(holder.ready());
    for (const char *address : {"192.0.2.12", "192.0.2.13"}) {
        const auto t0 = Clock::now();
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(address, "sshd"), 0);
        EXPECT_LT(Clock::now() - t0, 5s) << address;
    }
    EXPECT_FALSE(denied("192.0.2.12")) << "records before the last 1 048 576 are not read";
    EXPECT_TRUE(denied("192.0.2.13"));
}

// A lock on the legacy deny file held for ever: every open of the database
// comes back within about a second, and a later open migrates the file.
TEST_F(AttackTest, HeldLegacyFileDelaysNoOpenAndIsMigratedLater)
{
    SKIP_UNLESS_NOBODY_USABLE();
    write_records(VEXO_LEGACY_DENY_PATH, {entry(now() - 60, "192.0.2.11")});
    ASSERT_EQ(::chmod(VEXO_LEGACY_DENY_PATH, 0644), 0);
    Attacker holder([] {
        const int fd = ::open(VEXO_LEGACY_DENY_PATH, O_RDONLY | O_CLOEXEC);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(holder.ready());
    for (int i = 0; i < 3; i++) {
        const auto t0 = Clock::now();
        run_as_nobody([] { return VEXOAutoBlockCheckDenied("192.0.2.11"); });
        VEXOAutoBlockCheckDenied("192.0.2.11");
        sqlite3 *db = nullptr;
        EXPECT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        VEXOAutoBlockDBClose(db);
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    EXPECT_TRUE(fs::exists(VEXO_LEGACY_DENY_PATH));
    holder.stop();
    sqlite3 *db = nullptr;
    EXPECT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    VEXOAutoBlockDBClose(db);
    EXPECT_FALSE(fs::exists(VEXO_LEGACY_DENY_PATH));
    EXPECT_TRUE(denied("192.0.2.11"));
}

// 32 root processes × 50 reports at once, nobody interfering: every attempt
// is in the file or the pending store exactly once, and no report waits long.
TEST_F(AttackTest, RootBurstLosesNothingAndWaitsBriefly)
{
    write_settings(1000000, 60, 1);
    ::unlink(kAttempts.c_str());
    constexpr int kProcesses = 32, kReports = 50;
    int go[2], results[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; p++) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char c;
            ::close(go[1]);
            if (::read(go[0], &c, 1) != 0)
                ::_exit(1);
            const std::string address = "198.18.0." + std::to_string(p + 1);
            double slowest = 0;
            for (int i = 0; i < kReports; i++) {
                const auto t0 = Clock::now();
                VEXOAutoBlockFailLoginSetWithService(address.c_str(), "sshd");
                slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - t0).count());
            }
            ::_exit(::write(results[1], &slowest, sizeof slowest) == sizeof slowest ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    double slowest = 0, s = 0;
    while (::read(results[0], &s, sizeof s) == sizeof s)
        slowest = std::max(slowest, s);
    ::close(results[0]);
    EXPECT_LT(slowest, 3.0);
    for (int p = 0; p < kProcesses; p++)
        EXPECT_EQ(vexo::attempts::count("198.18.0." + std::to_string(p + 1), now(), 3600), kReports) << p;
    // One more report merges whatever is pending: the file alone holds all.
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("198.18.1.1", "sshd"), 0);
    EXPECT_EQ(read_file(kAttempts).size(), (kProcesses * kReports + 1) * 44u);
}

// The database held busy when the third failure falls due: the block fails
// and keeps the attempts, so the next failure blocks.
TEST_F(AttackTest, BusyDatabaseAtTheThirdFailureKeepsTheAttempts)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    VEXOAutoBlockDBClose(db);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.12", "sshd"), 0);
    {
        Attacker busy(
            [] {
                sqlite3 *h = nullptr;
                return sqlite3_open(VEXO_DB_PATH, &h) == SQLITE_OK &&
                       sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            },
            {}, false);
        ASSERT_TRUE(busy.ready());
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.12", "sshd"), 0);
        EXPECT_FALSE(denied("192.0.2.12"));
        EXPECT_EQ(live_in_file("192.0.2.12"), 3);
    }
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.12", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.12"));
    EXPECT_EQ(live_in_file("192.0.2.12"), 0);
}

// A link planted at any path of the pending store is never followed: the
// store refuses itself, nothing is written at the link's target, the report
// still answers.
TEST_F(AttackTest, LinkAtAPendingStorePathIsNeverFollowed)
{
    const std::string elsewhere = path("/etc/elsewhere");
    const struct {
        const char *link;
        const char *premade; // directories made below the root first
    } cases[] = {
        {"/var/lib", ""},
        {"/var/lib/vexo", "/var/lib"},
        {"/var/lib/vexo/attempts.pending", "/var/lib/vexo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(path("/var/lib"));
        fs::remove_all(elsewhere);
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        if (*c.premade != '\0') {
            fs::create_directories(path(c.premade));
            ::chmod(path("/var/lib").c_str(), 0755);
            ::chmod(path(c.premade).c_str(), std::string(c.premade) == "/var/lib/vexo" ? 0700 : 0755);
        }
        ASSERT_EQ(::symlink(elsewhere.c_str(), path(c.link).c_str()), 0);
        LockHolder holder(kAttempts, LOCK_EX);
        ASSERT_TRUE(holder.holding());
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.13", "sshd"), 0);
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
        EXPECT_TRUE(fs::is_symlink(path(c.link)));
        EXPECT_TRUE(syslog_contains("Fail to use the pending store"));
    }
    // Not root's 0700: refused too.
    fs::remove_all(path("/var/lib"));
    fs::create_directories(path("/var/lib/vexo"));
    ::chmod(path("/var/lib/vexo").c_str(), 0755);
    LockHolder holder(kAttempts, LOCK_EX);
    ASSERT_TRUE(holder.holding());
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.13", "sshd"), 0);
    EXPECT_FALSE(fs::exists(VEXO_PENDING_PATH));
}

// Attempts kept pending behind a held lock are seen by root's readers: the
// record interface lists them after the file's slots, with and without a
// match text, and a recorded reset hides the records it clears.
TEST_F(AttackTest, PendingAttemptsAreSeenByTheRecordInterface)
{
    {
        LockHolder holder(kAttempts, LOCK_EX);
        ASSERT_TRUE(holder.holding());
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.20", "sshd"), 0);
        EXPECT_EQ(vexo::pending::add_reset("198.51.100.99", now()), true);
    }
    const struct {
        const char *match;
        int32_t count, total;
    } cases[] = {{nullptr, 2, 3}, {"192.0.2.20", 2, 2}, {"198.51.100.99", 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.match == nullptr ? "(none)" : c.match);
        AutoBlockEntry **array = nullptr;
        int32_t count = -1, total = -1;
        ASSERT_EQ(VEXOAutoBlockIPGet(kAttempts.c_str(), 0, 5, c.match, &array, &count, &total), 0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(total, c.total);
        for (int32_t k = 0; k < count; k++)
            EXPECT_STREQ(array[k]->ip, "192.0.2.20");
        VEXOAutoBlockFree(array, 5);
    }
}

} // namespace
} // namespace vexotest
