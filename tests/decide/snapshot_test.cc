// The root checks answered from the lists snapshot: the same answers as the
// database gives, no SQLite while the snapshot is trusted, and SQLite again
// whenever anything about it is in doubt.
#include <atomic>
#include <csignal>
#include <sqlite3.h>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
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
             unsigned char byte = 0;
             (void)::pread(fd, &byte, 1, 56); // within the recorded change counter
             byte ^= 1;
             (void)::pwrite(fd, &byte, 1, 56);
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

    // A span no writer of the library made: no snapshot is built for it, and
    // the checks ask SQLite.
    outside("INSERT INTO AutoBlockNetSpan VALUES(x'00', x'ff', NULL, 0);");
    add({kFresh}, 0, 1);
    openspy::reset();
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.7"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.200"), 0);
    EXPECT_GT(openspy::database_opens(), 0);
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

} // namespace
