// The migration of the legacy deny file, run by every open of the database.
#include <climits>
#include <ctime>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

#include "db_support.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

constexpr int32_t kDay = 86400;

bool legacy_exists() { return ::access(VEXO_LEGACY_DENY_PATH, F_OK) == 0; }

class MigrationTest : public SandboxTest {
protected:
    void TearDown() override
    {
        VEXOAutoBlockDBClose(db_);
        SandboxTest::TearDown();
    }
    // Opens the database (running the migration); the handle must come back
    // outside any transaction, whatever the migration did.
    void open()
    {
        VEXOAutoBlockDBClose(db_);
        db_ = nullptr;
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db_), 0);
        ASSERT_NE(sqlite3_get_autocommit(db_), 0);
    }
    sqlite3 *db_ = nullptr;
};

TEST_F(MigrationTest, WithoutLegacyFileAnOpenChangesNothing)
{
    open();
    EXPECT_TRUE(all_rows(db_).empty());
    EXPECT_EQ(fake::calls(fake::Kind::Settings), 0);
    EXPECT_TRUE(syslog_lines().empty());
}

TEST_F(MigrationTest, EmptyLegacyFileIsDeletedWithoutReadingTheSettings)
{
    write_records(VEXO_LEGACY_DENY_PATH, {});
    fake::fail_settings(ERR_FILE_NOT_FOUND);
    open();
    EXPECT_FALSE(legacy_exists());
    EXPECT_EQ(fake::calls(fake::Kind::Settings), 0);
}

TEST_F(MigrationTest, WithoutExpiryEveryLiveEntryBecomesAPermanentDenyRow)
{
    write_settings(3, 10, 0);
    write_records(VEXO_LEGACY_DENY_PATH, {
                                             entry(1000, "192.168.1.10"),    // ancient, still moves
                                             entry(0, "10.0.0.8"),           // free slot
                                             entry(12345, ""),               // free slot
                                             entry(2000, "not-an-address"),  // skipped
                                             entry(3000, "::ffff:10.1.1.1"), // stored as dotted IPv4
                                             entry(4000, "2001:DB8::1"),     // stored in present form
                                             entry(5000, " 10.0.0.7"),       // not an address text either
                                         });
    open();
    EXPECT_EQ(all_rows(db_), (std::vector<Row>{
                                 {"10.1.1.1", 3000, 0, 1, "0000:0000:0000:0000:0000:FFFF:0A01:0101"},
                                 {"192.168.1.10", 1000, 0, 1, "0000:0000:0000:0000:0000:FFFF:C0A8:010A"},
                                 {"2001:db8::1", 4000, 0, 1, "2001:0DB8:0000:0000:0000:0000:0000:0001"},
                             }));
    EXPECT_FALSE(legacy_exists());
    EXPECT_TRUE(syslog_lines().empty());
}

TEST_F(MigrationTest, WithExpiryOnlyRunningBlocksMoveAndKeepTheirEnd)
{
    write_settings(3, 10, 3);
    const int32_t now = static_cast<int32_t>(time(nullptr));
    write_records(VEXO_LEGACY_DENY_PATH, {
                                             entry(now - 4 * kDay, "10.0.0.1"), // ran out a day ago
                                             entry(now - 1 * kDay, "10.0.0.2"),
                                             entry(now - 3 * kDay + 60, "10.0.0.3"),
                                         });
    open();
    EXPECT_EQ(all_rows(db_), (std::vector<Row>{
                                 {"10.0.0.2", now - kDay, now - kDay + 259200, 1,
                                  "0000:0000:0000:0000:0000:FFFF:0A00:0002"},
                                 {"10.0.0.3", now - 3 * kDay + 60, now + 60, 1,
                                  "0000:0000:0000:0000:0000:FFFF:0A00:0003"},
                             }));
    EXPECT_FALSE(legacy_exists());
}

TEST_F(MigrationTest, HugeExpirySettingIsCutToTheLatestTime)
{
    const int32_t now = static_cast<int32_t>(time(nullptr));
    for (int days : {100000, INT_MAX}) {
        SCOPED_TRACE(days);
        ::unlink(VEXO_DB_PATH);
        write_settings(3, 10, days);
        write_records(VEXO_LEGACY_DENY_PATH, {entry(now - 10, "10.0.0.1")});
        open();
        EXPECT_EQ(row_of(db_, "10.0.0.1"), (Row{"10.0.0.1", now - 10, INT32_MAX, 1,
                                                "0000:0000:0000:0000:0000:FFFF:0A00:0001"}));
    }
}

TEST_F(MigrationTest, RowsAlreadyThereKeepTheirListAndTimes)
{
    write_settings(3, 10, 0);
    open();
    ASSERT_EQ(VEXOAutoBlockDBIPAdd(db_, "10.0.0.1", "A", 11, 0, 0, 0), 0); // allowed
    ASSERT_EQ(VEXOAutoBlockDBIPAdd(db_, "10.0.0.2", "B", 22, 99, 1, 0), 0); // denied already
    write_records(VEXO_LEGACY_DENY_PATH, {
                                             entry(1000, "10.0.0.1"),
                                             entry(1001, "10.0.0.2"),
                                             entry(1002, "10.0.0.3"),
                                             entry(1003, "10.0.0.3"), // the first in the file wins
                                         });
    open();
    EXPECT_EQ(all_rows(db_), (std::vector<Row>{
                                 {"10.0.0.1", 11, 0, 0, "A"},
                                 {"10.0.0.2", 22, 99, 1, "B"},
                                 {"10.0.0.3", 1002, 0, 1, "0000:0000:0000:0000:0000:FFFF:0A00:0003"},
                             }));
    EXPECT_FALSE(legacy_exists());
}

// An ip field filled to its last byte has no NUL: it is not read on into the
// next record (whose time begins with a zero byte here, which would end a
// valid-looking text), but skipped.
TEST_F(MigrationTest, EntryWithoutTerminatedTextIsSkipped)
{
    write_settings(3, 10, 0);
    AutoBlockEntry full{};
    full.time = 1000;
    const char text[] = "1111:2222:3333:4444:5555:6666:255.25.2.1";
    static_assert(sizeof text - 1 == sizeof full.ip);
    std::memcpy(full.ip, text, sizeof full.ip);
    write_records(VEXO_LEGACY_DENY_PATH, {full, entry(256, "10.0.0.9")});
    open();
    EXPECT_EQ(column_texts(db_, "SELECT IP FROM AutoBlockIP"), std::vector<std::string>{"10.0.0.9"});
    EXPECT_FALSE(legacy_exists());
}

TEST_F(MigrationTest, UnreadableSettingsLeaveTheFileForTheNextOpen)
{
    write_records(VEXO_LEGACY_DENY_PATH, {entry(1000, "10.0.0.1")});
    write_settings(3, 10, 0);
    fake::fail_settings(ERR_FILE_NOT_FOUND);
    open();
    EXPECT_TRUE(all_rows(db_).empty());
    EXPECT_TRUE(legacy_exists());
    fake::reset();
    open();
    EXPECT_EQ(column_texts(db_, "SELECT IP FROM AutoBlockIP"), std::vector<std::string>{"10.0.0.1"});
    EXPECT_FALSE(legacy_exists());
}

// Another process holds a lock the migration needs: the legacy file's (the
// walk cannot lock it), the database's write lock past the busy timeout (the
// rows cannot be written; one wait, not one per entry) or its read lock (the
// commit cannot finish). Nothing of the migration remains, the file stays,
// the handle is usable for a transaction, and the next open moves the entries.
TEST_F(MigrationTest, HeldLockKeepsTheFileAndTheNextOpenMovesItsEntries)
{
    enum class Held { LegacyFile, DatabaseWrite, DatabaseRead };
    static const struct {
        Held held;
        const char *logged; // what the migration logs, when the walk failed
    } cases[] = {
        {Held::LegacyFile, " AutoBlockIMmapProcess() failed, vexoerr=[0x0400]"},
        {Held::DatabaseWrite, nullptr},
        {Held::DatabaseRead, nullptr},
    };
    write_settings(3, 10, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.held));
        open();
        ASSERT_EQ(sqlite3_exec(db_, "DELETE FROM AutoBlockIP", nullptr, nullptr, nullptr), SQLITE_OK);
        VEXOAutoBlockDBClose(db_);
        db_ = nullptr;
        write_records(VEXO_LEGACY_DENY_PATH,
                      {entry(1000, "10.0.0.1"), entry(1001, "10.0.0.2"), entry(1002, "10.0.0.3")});
        {
            std::optional<LockHolder> file;
            std::optional<DbLockHolder> database;
            if (c.held == Held::LegacyFile) {
                file.emplace(VEXO_LEGACY_DENY_PATH, LOCK_EX);
                ASSERT_TRUE(file->holding());
            } else {
                database.emplace(VEXO_DB_PATH, c.held == Held::DatabaseWrite ? DbLockHolder::Mode::Exclusive
                                                                             : DbLockHolder::Mode::Shared);
                ASSERT_TRUE(database->lock());
            }
            const time_t start = time(nullptr);
            open();
            EXPECT_LT(time(nullptr) - start, 6);
            EXPECT_TRUE(legacy_exists());
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(syslog_contains("autoblock_legecy_to_db.cc:"));
            EXPECT_TRUE(syslog_contains(c.logged));
        }
        EXPECT_TRUE(all_rows(db_).empty());
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        open(); // the lock is gone: this open migrates
        EXPECT_EQ(column_texts(db_, "SELECT IP FROM AutoBlockIP ORDER BY IP"),
                  (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
        EXPECT_FALSE(legacy_exists());
    }
}

TEST_F(MigrationTest, MissingHandleLeavesTheFile)
{
    write_records(VEXO_LEGACY_DENY_PATH, {entry(1000, "10.0.0.1")});
    VEXOAutoBlockLegecyToDB(nullptr);
    EXPECT_TRUE(legacy_exists());
    EXPECT_EQ(fake::calls(fake::Kind::Settings), 0);
}

} // namespace
} // namespace vexotest
