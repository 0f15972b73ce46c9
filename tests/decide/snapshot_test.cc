// The root checks answered from the lists snapshot: the same answers as the
// database gives, no SQLite while the snapshot is trusted, and SQLite again
// whenever anything about it is in doubt.
#include <atomic>
#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sqlite3.h>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "calls/cidr.h"
#include "core/paths.h"
#include "crash_spy.h"
#include "db/snapshot.h"
#include "open_spy.h"
#include "support/sandbox.h"

namespace {

using namespace vexotest;

constexpr const char *kDenied = "192.0.2.1";
constexpr const char *kAllowed = "192.0.2.2";
constexpr const char *kFresh = "192.0.2.3";

class SnapshotTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        openspy::reset();
        add({kDenied}, 0, 1);
        add({kAllowed}, 0, 0);
        ASSERT_TRUE(snapshot_exists());
        openspy::reset();
    }
    void TearDown() override
    {
        openspy::reset();
        SandboxTest::TearDown();
    }

    // A writer of the library: the bulk add.
    static void add(std::initializer_list<const char *> items, int expire, int deny)
    {
        VLIBCSzList *list = VLIBCSzListAlloc(4);
        for (const char *item : items)
            VLIBCSzListPush(&list, item);
        EXPECT_EQ(VEXOAutoBlockIPListAdd(list, expire, deny, 1), 0);
        VLIBCSzListFree(list);
    }

    static bool snapshot_exists() { return ::access(VEXO_SNAPSHOT_PATH, F_OK) == 0; }

    // Statements through a connection of the test's own, as another program
    // would write.
    static void outside(const std::string &sql)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }

    // The answers the database gives, with the snapshot out of the way.
    static std::vector<int> truth()
    {
        const std::string aside = path("/aside");
        const bool moved = ::rename(VEXO_SNAPSHOT_PATH, aside.c_str()) == 0;
        std::vector<int> out = answers();
        if (moved)
            ::rename(aside.c_str(), VEXO_SNAPSHOT_PATH);
        return out;
    }

    // The answers for the three addresses, as {denied, allowed} pairs.
    static std::vector<int> answers()
    {
        std::vector<int> out;
        for (const char *a : {kDenied, kAllowed, kFresh}) {
            out.push_back(VEXOAutoBlockCheckDenied(a));
            out.push_back(VEXOAutoBlockInWhiteList(a));
        }
        return out;
    }
};

const std::vector<int> kStart = {1, 0, 0, 1, 0, 0};

TEST_F(SnapshotTest, WriterLeavesARootOnlySnapshotThatAnswersWithoutSQLite)
{
    struct stat st{};
    ASSERT_EQ(::lstat(VEXO_SNAPSHOT_PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    const int fds = open_fd_count();
    EXPECT_EQ(answers(), kStart);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("127.0.0.1"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("::ffff:192.0.2.1"), 1);
    EXPECT_EQ(openspy::database_opens(), 0);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(SnapshotTest, FeatureSwitchStillDecidesTheDenial)
{
    write_settings(0, 0, 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kDenied), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList(kAllowed), 1);
}

// Any other writer moves the change counter, or leaves the journal mode in
// which it moves: the checks ask SQLite and see the change.
TEST_F(SnapshotTest, OutsideWritersInvalidateIt)
{
    static const struct {
        const char *sql;
        std::vector<int> after;
    } cases[] = {
        {"INSERT INTO AutoBlockIP VALUES('192.0.2.3', 1, 0, 1, 'x')", {1, 0, 0, 1, 1, 0}},
        {"DELETE FROM AutoBlockIP WHERE IP = '192.0.2.1'", {0, 0, 0, 1, 0, 0}},
        {"UPDATE AutoBlockIP SET Deny = 1 WHERE IP = '192.0.2.2'", {1, 0, 1, 0, 0, 0}},
        {"PRAGMA journal_mode = WAL; INSERT INTO AutoBlockIP VALUES('192.0.2.3', 1, 0, 0, 'x')", {1, 0, 0, 1, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        reset_sandbox();
        write_settings(3, 10, 1);
        add({kDenied}, 0, 1);
        add({kAllowed}, 0, 0);
        outside(c.sql);
        openspy::reset();
        EXPECT_EQ(answers(), c.after);
        EXPECT_GT(openspy::database_opens(), 0);
    }
}

// Expiry is judged when the check runs, not when the snapshot was written.
TEST_F(SnapshotTest, RowRunsOutWhileTheSnapshotIsTrusted)
{
    const auto end = static_cast<int>(std::time(nullptr)) + 60;
    add({kFresh}, end, 1);
    openspy::reset();
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kFresh), 1);
    openspy::shift_clock(61);
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kFresh), 0);
    openspy::shift_clock(60);
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kFresh), 1); // the very second of the end still counts
    EXPECT_EQ(openspy::database_opens(), 0);
}

TEST_F(SnapshotTest, LegacyFileThatAppearsIsStillMigrated)
{
    write_records(VEXO_LEGACY_DENY_PATH, {entry(static_cast<int32_t>(std::time(nullptr)), kFresh)});
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kFresh), 1);
    EXPECT_NE(::access(VEXO_LEGACY_DENY_PATH, F_OK), 0);
    EXPECT_GT(openspy::database_opens(), 0);
}

// A snapshot file that the builder did not leave so is never believed. Each
// case spoils it, then the checks must still give the database's answers,
// through SQLite.
TEST_F(SnapshotTest, SpoiledSnapshotIsNotBelieved)
{
    const std::string snap = VEXO_SNAPSHOT_PATH;
    const std::string copy = path("/etc/copy");
    static const struct {
        const char *what;
        void (*spoil)(const std::string &snap, const std::string &copy);
    } cases[] = {
        {"group-readable", [](const std::string &s, const std::string &) { ::chmod(s.c_str(), 0640); }},
        {"not root's", [](const std::string &s, const std::string &) { (void)::chown(s.c_str(), kNobody, 0); }},
        {"a second name", [](const std::string &s, const std::string &c) { ::link(s.c_str(), c.c_str()); }},
        {"a link to a good copy",
         [](const std::string &s, const std::string &c) {
             ::rename(s.c_str(), c.c_str());
             (void)::symlink(c.c_str(), s.c_str());
         }},
        {"cut short", [](const std::string &s, const std::string &) { (void)::truncate(s.c_str(), 100); }},
        {"grown", [](const std::string &s, const std::string &) {
             int fd = ::open(s.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             (void)::write(fd, "x", 1);
             ::close(fd);
         }},
        {"named counter differs",
         [](const std::string &s, const std::string &) {
             int fd = ::open(s.c_str(), O_RDWR | O_CLOEXEC);
             // Within the change counter of each mark.
             for (size_t at : {offsetof(vexo::SnapshotHeader, current.db.changeCounter),
                               offsetof(vexo::SnapshotHeader, durable.db.changeCounter)}) {
                 unsigned char byte = 0;
                 (void)::pread(fd, &byte, 1, static_cast<off_t>(at));
                 byte ^= 1;
                 (void)::pwrite(fd, &byte, 1, static_cast<off_t>(at));
             }
             ::close(fd);
         }},
        {"a directory",
         [](const std::string &s, const std::string &) {
             ::unlink(s.c_str());
             ::mkdir(s.c_str(), 0700);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_sandbox();
        write_settings(3, 10, 1);
        add({kDenied}, 0, 1);
        add({kAllowed}, 0, 0);
        // The database changes without a new snapshot, so a believed
        // snapshot would answer the old state.
        outside("DELETE FROM AutoBlockIP WHERE IP = '192.0.2.1'");
        struct stat st{};
        ASSERT_EQ(::stat(VEXO_DB_PATH, &st), 0);
        c.spoil(snap, copy);
        openspy::reset();
        EXPECT_EQ(VEXOAutoBlockCheckDenied(kDenied), 0);
        EXPECT_GT(openspy::database_opens(), 0);
    }
}

// While another process is inside a write transaction, the checks read
// through SQLite, which sees what that process has committed so far.
TEST_F(SnapshotTest, WriterInAnotherProcessSendsChecksToSQLite)
{
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sqlite3 *db = nullptr;
        char c = sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                         sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM AutoBlockIP WHERE IP = '192.0.2.1';",
                                      nullptr, nullptr, nullptr) == SQLITE_OK
                     ? 'y'
                     : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kDenied), 1);
    EXPECT_GT(openspy::database_opens(), 0);
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

TEST_F(SnapshotTest, NetworkEntriesAreAnsweredFromTheSnapshotToo)
{
    for (const auto &[network, deny] : {std::pair{"198.51.100.0/24", 1}, std::pair{"198.51.100.128/25", 0}}) {
        VLIBCSzList *list = VLIBCSzListAlloc(1);
        VLIBCSzListPush(&list, network);
        ASSERT_EQ(VEXOAutoBlockNetListAdd(list, 0, deny), 0);
        VLIBCSzListFree(list);
    }
    openspy::reset();
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.7"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("::ffff:198.51.100.7"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.200"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("198.51.100.200"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.101.1"), 0);
    EXPECT_EQ(answers(), (std::vector<int>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(openspy::database_opens(), 0);

    // A span no writer of the library made: the next writer computes the
    // coverage anew from the entries, and the snapshot holds it again.
    outside("INSERT INTO AutoBlockNetSpan VALUES(x'00', x'ff', NULL, 0);");
    add({kFresh}, 0, 1);
    openspy::reset();
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.7"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.200"), 0);
    EXPECT_EQ(openspy::database_opens(), 0);
}

// Checks in several threads while another thread writes: every answer is
// one the database gave at some moment, and the database stays whole.
TEST_F(SnapshotTest, ChecksBesideAWriterInOneProcess)
{
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; t++)
        checkers.emplace_back([&] {
            while (!stop.load()) {
                if (VEXOAutoBlockCheckDenied(kDenied) != 1 || VEXOAutoBlockInWhiteList(kAllowed) != 1)
                    wrong.fetch_add(1);
                int fresh = VEXOAutoBlockCheckDenied(kFresh);
                if (fresh != 0 && fresh != 1)
                    wrong.fetch_add(1);
            }
        });
    for (int i = 0; i < 30; i++) {
        add({kFresh}, 0, i % 2);
    }
    stop.store(true);
    for (auto &t : checkers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// Writes of the library after the snapshot was built change it in place:
// after each one the checks answer from it, and as the database does.
TEST_F(SnapshotTest, WritesUpdateItInPlaceAndItStaysRight)
{
    struct stat before{};
    ASSERT_EQ(::stat(VEXO_SNAPSHOT_PATH, &before), 0);
    static const struct {
        std::initializer_list<const char *> items;
        int deny;
        std::vector<int> after;
    } steps[] = {
        {{kFresh}, 1, {1, 0, 0, 1, 1, 0}},
        {{kDenied}, 0, {0, 1, 0, 1, 1, 0}},
        {{kAllowed, kFresh}, 1, {0, 1, 1, 0, 1, 0}},
        {{kFresh}, 0, {0, 1, 1, 0, 0, 1}},
    };
    for (const auto &step : steps) {
        add(step.items, 0, step.deny);
        openspy::reset();
        EXPECT_EQ(answers(), step.after);
        EXPECT_EQ(openspy::database_opens(), 0);
    }
    struct stat after{};
    ASSERT_EQ(::stat(VEXO_SNAPSHOT_PATH, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file: no rebuild
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&list, kAllowed);
    ASSERT_EQ(VEXOAutoBlockIPListDel(list), 0);
    VLIBCSzListFree(list);
    openspy::reset();
    EXPECT_EQ(answers(), (std::vector<int>{0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(openspy::database_opens(), 0);

    // A hand edit is in the log too: the next library write takes it over.
    outside("UPDATE AutoBlockIP SET IP = '192.0.2.9' WHERE IP = '192.0.2.1'");
    add({"192.0.2.8"}, 0, 1);
    openspy::reset();
    EXPECT_EQ(VEXOAutoBlockInWhiteList(kDenied), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("192.0.2.9"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("192.0.2.8"), 1);
    EXPECT_EQ(openspy::database_opens(), 0);
}

// A table built anew puts every row on the run of slots from its home, also
// the rows whose run wraps past the end: here the rows crowd the last two
// slots and the first one of a 64-slot table.
TEST_F(SnapshotTest, RebuiltTableFindsRowsWhoseRunWrapsPastTheEnd)
{
    constexpr uint64_t kSlots = 64; // the fewest a table has, for up to 25 rows
    auto home = [](const std::string &ip) {
        vexo::net::Bytes a{};
        EXPECT_TRUE(vexo::net::parse_address(ip, &a));
        return vexo::slot_home(a.data(), kSlots);
    };
    std::vector<std::string> crowd;
    int wanted[kSlots] = {};
    wanted[kSlots - 1] = 6;
    wanted[kSlots - 2] = 3;
    wanted[0] = 3;
    for (int i = 0; crowd.size() < 12 && i < 65536; i++) {
        const std::string ip = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        if (wanted[home(ip)] > 0) {
            wanted[home(ip)]--;
            crowd.push_back(ip);
        }
    }
    ASSERT_EQ(crowd.size(), 12u);
    ASSERT_EQ(::unlink(VEXO_SNAPSHOT_PATH), 0); // the next write builds it whole
    VLIBCSzList *list = VLIBCSzListAlloc(16);
    for (const std::string &ip : crowd)
        VLIBCSzListPush(&list, ip.c_str());
    ASSERT_EQ(VEXOAutoBlockIPListAdd(list, 0, 1, 1), 0);
    VLIBCSzListFree(list);

    // The fixture really wraps: the first slots hold rows of the last home.
    const int fd = ::open(VEXO_SNAPSHOT_PATH, O_RDONLY);
    ASSERT_GE(fd, 0);
    vexo::SnapshotHeader h{};
    vexo::SnapshotSlot first[16] = {};
    ASSERT_EQ(::pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(::pread(fd, first, sizeof first, vexo::kSlotsOffset), static_cast<ssize_t>(sizeof first));
    ::close(fd);
    ASSERT_EQ(h.slotCount, kSlots);
    EXPECT_EQ(h.current.slotsUsed, 14u);
    bool wrapped = false;
    for (const vexo::SnapshotSlot &slot : first)
        wrapped |= slot.state == vexo::kSlotLive && vexo::slot_home(slot.address, kSlots) >= kSlots - 2;
    EXPECT_TRUE(wrapped);

    openspy::reset();
    for (const std::string &ip : crowd)
        EXPECT_EQ(VEXOAutoBlockCheckDenied(ip.c_str()), 1) << ip;
    EXPECT_EQ(answers(), kStart);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.250"), 0);
    EXPECT_EQ(openspy::database_opens(), 0);
}

// A writer killed before each of its writes to the snapshot, once with the
// page cache kept (a process crash) and once with every write since the
// last sync lost and a new boot (power loss): the checks give the database's
// answers, and the next writer leaves a snapshot that answers right again.
TEST_F(SnapshotTest, EveryCrashPointLeavesItRightOrNotBelieved)
{
    for (bool powerLoss : {false, true}) {
        bool completed = false;
        for (int nth = 1; !completed && nth < 40; nth++) {
            SCOPED_TRACE(std::string(powerLoss ? "power loss" : "process crash") + " before write " +
                         std::to_string(nth));
            reset_sandbox();
            write_settings(3, 10, 1);
            add({kDenied}, 0, 1);
            add({kAllowed}, 0, 0);
            // Rebuilt and synced: what survives any crash from here on.
            ::unlink(VEXO_SNAPSHOT_PATH);
            add({"192.0.2.50"}, 0, 1);
            const std::string synced = read_file(VEXO_SNAPSHOT_PATH);
            ::unlink(crashspy::durable_copy().c_str());
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                crashspy::arm(nth);
                // Five writes: the fourth update in place syncs.
                for (int i = 0; i < 5; i++)
                    add({i % 2 == 0 ? kFresh : kDenied}, 0, i % 2);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            completed = WIFEXITED(status);
            if (powerLoss) {
                const std::string durable = read_file(crashspy::durable_copy());
                write_file(VEXO_SNAPSHOT_PATH, durable.empty() ? synced : durable, 0600);
                // A new boot: the mark of the boot before is not this one's.
                int fd = ::open(VEXO_SNAPSHOT_PATH, O_RDWR | O_CLOEXEC);
                unsigned char boot = 0;
                ASSERT_EQ(::pread(fd, &boot, 1, offsetof(vexo::SnapshotHeader, bootId)), 1);
                boot ^= 0xff;
                ASSERT_EQ(::pwrite(fd, &boot, 1, offsetof(vexo::SnapshotHeader, bootId)), 1);
                ::close(fd);
            }
            const std::vector<int> expected = truth();
            EXPECT_EQ(answers(), expected);
            add({"192.0.2.51"}, 0, 1);
            const std::vector<int> now = truth();
            openspy::reset();
            EXPECT_EQ(answers(), now);
            EXPECT_EQ(VEXOAutoBlockCheckDenied("192.0.2.51"), 1);
            EXPECT_EQ(openspy::database_opens(), 0);
        }
        EXPECT_TRUE(completed);
    }
}

// Writers in two processes and checkers in three threads: an address whose
// block was committed before a check began is denied by that check.
TEST_F(SnapshotTest, ConcurrentWritersAndCheckersNeverSeeAnOlderState)
{
    constexpr int kWrites = 25;
    auto *done = static_cast<std::atomic<int> *>(
        ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(done, MAP_FAILED);
    new (&done[0]) std::atomic<int>(0);
    new (&done[1]) std::atomic<int>(0);
    auto address = [](int writer, int i) { return "198.18." + std::to_string(writer) + "." + std::to_string(i); };
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; w++) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A write that gives up on the database lock (a loaded machine
            // with sanitizers) is tried again: only a committed block is
            // published to the checkers.
            for (int i = 1; i <= kWrites; i++) {
                VLIBCSzList *list = VLIBCSzListAlloc(1);
                VLIBCSzListPush(&list, address(w, i).c_str());
                int rc = -1;
                for (int attempt = 0; attempt < 5 && rc != 0; attempt++)
                    rc = VEXOAutoBlockIPListAdd(list, 0, 1, 1);
                VLIBCSzListFree(list);
                if (rc != 0)
                    _exit(1);
                done[w].store(i);
            }
            _exit(0);
        }
        writers.push_back(pid);
    }
    std::atomic<int> stale{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; t++)
        checkers.emplace_back([&, t] {
            while (!stop.load()) {
                const int w = t % 2;
                const int i = done[w].load();
                if (i > 0 && VEXOAutoBlockCheckDenied(address(w, i).c_str()) != 1)
                    stale.fetch_add(1);
            }
        });
    for (pid_t pid : writers) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop.store(true);
    for (auto &t : checkers)
        t.join();
    ::munmap(done, 2 * sizeof(std::atomic<int>));
    EXPECT_EQ(stale.load(), 0);
    openspy::reset();
    for (int w = 0; w < 2; w++)
        for (int i = 1; i <= kWrites; i++)
            EXPECT_EQ(VEXOAutoBlockCheckDenied(address(w, i).c_str()), 1) << address(w, i);
    EXPECT_EQ(openspy::database_opens(), 0);
}

// The temporary file of a writer killed while it built the snapshot is
// removed by the next writer; what is not a dead writer's stays: a live
// writer's (it holds the flock), one not root's, one of another name.
TEST_F(SnapshotTest, NextWriterRemovesTheTemporaryFilesOfDeadWriters)
{
    ::unlink(VEXO_SNAPSHOT_PATH);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        crashspy::arm(1);
        add({kFresh}, 0, 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The dead writer's file, named for its process.
    std::string dead;
    const std::string prefix = "vexoautoblock.lists." + std::to_string(pid) + ".";
    if (DIR *d = ::opendir(path("/etc").c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::string_view(e->d_name).starts_with(prefix))
                dead = path("/etc/") + e->d_name;
        ::closedir(d);
    }
    ASSERT_FALSE(dead.empty());

    const std::string base = VEXO_SNAPSHOT_PATH;
    const std::string held = base + ".1.7.tmp", foreign = base + ".2.7.tmp", other = base + ".3.x.tmp";
    for (const std::string &name : {held, foreign, other}) {
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    int live = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    add({kFresh}, 0, 1);
    EXPECT_NE(::access(dead.c_str(), F_OK), 0);
    for (const std::string &name : {held, foreign, other})
        EXPECT_EQ(::access(name.c_str(), F_OK), 0) << name;
    ::close(live);
    openspy::reset();
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kFresh), 1);
    EXPECT_EQ(openspy::database_opens(), 0);
}

// A new database answers from its snapshot from the first check on, before
// anything was written.
TEST_F(SnapshotTest, NewDatabaseAnswersFromItsSnapshotAtOnce)
{
    reset_sandbox();
    write_settings(3, 10, 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kDenied), 0); // creates the database
    ASSERT_TRUE(snapshot_exists());
    openspy::reset();
    EXPECT_EQ(answers(), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(openspy::database_opens(), 0);
}

} // namespace
