// What a writing operation adds to an older database: the index of each list
// order and the table of counts with its triggers. Checks add nothing.
#include <algorithm>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "db_support.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

constexpr const char *kFirstSchema =
    "BEGIN;CREATE TABLE IF NOT EXISTS AutoBlockIP(IP varchar(50) PRIMARY KEY,RecordTime date NOT NULL,ExpireTime "
    "date NOT NULL,Deny boolean NOT NULL,IPStd varchr(50) NOT NULL);CREATE INDEX IF NOT EXISTS result_expiretime_idx "
    "ON AutoBlockIP(ExpireTime);CREATE INDEX IF NOT EXISTS result_deny_idx ON AutoBlockIP(Deny);COMMIT;";

const std::vector<std::string> kAdded = {
    "AutoBlockCount",
    "AutoBlockCountReplaced",
    "AutoBlockHistory",
    "AutoBlockNet",
    "AutoBlockNetSpan",
    "AutoBlockNetState",
    "AutoBlockOrigin",
    "AutoBlockSnapshotLog",
    "autoblock_count_delete_after",
    "autoblock_count_insert_after",
    "autoblock_count_insert_before",
    "autoblock_count_update_after",
    "autoblock_count_update_before",
    "autoblock_net_stale_delete",
    "autoblock_net_stale_insert",
    "autoblock_net_stale_update",
    "autoblock_origin_ip_delete",
    "autoblock_origin_ip_insert",
    "autoblock_origin_net_delete",
    "autoblock_origin_net_insert",
    "autoblock_snapshot_bound",
    "autoblock_snapshot_delete",
    "autoblock_snapshot_insert",
    "autoblock_snapshot_update",
    "autoblock_span_delete",
    "autoblock_span_insert",
    "autoblock_span_update",
    "result_deny_expireorder_idx",
    "result_deny_ipstd_idx",
    "result_deny_recordtime_idx",
    "sqlite_sequence",
};

class SchemaUpgradeTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        write_settings(3, 10, 1);
        // An older database: the first schema and a few rows.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        const std::string now = std::to_string(std::time(nullptr));
        const std::string later = std::to_string(std::time(nullptr) + 3600);
        ASSERT_EQ(sqlite3_exec(db, kFirstSchema, nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               ("INSERT INTO AutoBlockIP VALUES('10.0.0.1', " + now + ", 0, 1, 'a'), ('10.0.0.2', " +
                                now + ", " + later + ", 1, 'b'), ('10.0.0.3', " + now + ", 0, 0, 'c')")
                                   .c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        ASSERT_EQ(::chmod(VEXO_DB_PATH, 0600), 0);
    }

    static sqlite3 *raw()
    {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        return db;
    }

    // The objects beyond the first schema, by name.
    static std::vector<std::string> added()
    {
        sqlite3 *db = raw();
        auto names = column_texts(db, "SELECT name FROM sqlite_master WHERE name NOT IN ('AutoBlockIP', "
                                      "'result_deny_idx', 'result_expiretime_idx', "
                                      "'sqlite_autoindex_AutoBlockIP_1') AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name");
        sqlite3_close(db);
        return names;
    }

    // The total of a list page without a match text.
    static int32_t total(uint32_t deny)
    {
        AutoBlockIPInfo *list = nullptr;
        int32_t count = 0, total = -1;
        EXPECT_EQ(VEXOAutoBlockIPListGet(deny, 0, 0, nullptr, 0, 2, &list, &count, &total), 0);
        return total;
    }

    // What the count with the pattern "%%" gives, straight from the table.
    static int32_t like_count(int deny)
    {
        sqlite3 *db = raw();
        auto n = column_texts(db, "SELECT COUNT(*) FROM AutoBlockIP WHERE Deny == " + std::to_string(deny) +
                                      " AND IP LIKE '%%'");
        sqlite3_close(db);
        return n.empty() ? -1 : std::stoi(n[0]);
    }
};

TEST_F(SchemaUpgradeTest, ChecksAndStatusReadsAddNothing)
{
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.1"), 1);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("10.0.0.3"), 1);
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.0.0.2"), AUTOBLOCK_STATUS_DENY);
    EXPECT_TRUE(added().empty());
}

TEST_F(SchemaUpgradeTest, FirstWriterAddsEverythingWithTrueCounts)
{
    EXPECT_EQ(VEXOAutoBlockIPAddWithService("10.0.0.9", "ssh"), 0);
    const auto names = added(); // a block adds the network and change-log tables too
    EXPECT_TRUE(std::includes(names.begin(), names.end(), kAdded.begin(), kAdded.end()));
    EXPECT_EQ(total(1), 3);
    EXPECT_EQ(total(0), 1);
}

TEST_F(SchemaUpgradeTest, NewDatabaseHasEverythingFromItsFirstOpen)
{
    ASSERT_EQ(::unlink(VEXO_DB_PATH), 0);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.1"), 0); // the check's open creates the file
    EXPECT_EQ(added(), kAdded);
    EXPECT_EQ(total(1), 0);
}

TEST_F(SchemaUpgradeTest, ListQueryUpgradesAnOlderDatabase)
{
    EXPECT_EQ(total(1), 2);
    EXPECT_EQ(added(), kAdded);
}

// Every way an outside writer changes rows keeps the counts equal to the
// count over the table, whether its connection fires triggers for the rows
// a REPLACE displaces or not.
TEST_F(SchemaUpgradeTest, CountsFollowEveryKindOfOutsideWrite)
{
    ASSERT_EQ(total(1), 2); // upgrades
    static const char *const kWrites[] = {
        "INSERT OR IGNORE INTO AutoBlockIP VALUES('10.0.0.1', 1, 0, 0, 'x')", // ignored: stays deny
        "REPLACE INTO AutoBlockIP VALUES('10.0.0.3', 1, 0, 1, 'x')",          // allow row replaced by deny
        "REPLACE INTO AutoBlockIP VALUES('10.0.0.4', 1, 0, 0, 'x')",          // new allow row
        "INSERT INTO AutoBlockIP VALUES(NULL, 1, 0, 1, 'x')",                 // no text: LIKE never matches
        "INSERT INTO AutoBlockIP VALUES(x'31', 1, 0, 1, 'x')",                // blob: LIKE never matches
        "UPDATE AutoBlockIP SET Deny = 0 WHERE IP = '10.0.0.2'",
        "UPDATE OR REPLACE AutoBlockIP SET IP = '10.0.0.1' WHERE IP = '10.0.0.4'", // displaces 10.0.0.1
        "INSERT INTO AutoBlockIP VALUES('10.0.0.5', 1, 0, 1.0, 'x')",              // stored as 1
        "DELETE FROM AutoBlockIP WHERE IP = '10.0.0.3'",
        "DELETE FROM AutoBlockIP WHERE IP = 'none'",
    };
    for (const char *recursive : {"ON", "OFF"}) {
        sqlite3 *db = raw();
        ASSERT_EQ(sqlite3_exec(db, (std::string("PRAGMA recursive_triggers = ") + recursive).c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        for (const char *sql : kWrites) {
            ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
            EXPECT_EQ(total(1), like_count(1)) << recursive << ": " << sql;
            EXPECT_EQ(total(0), like_count(0)) << recursive << ": " << sql;
        }
        ASSERT_EQ(sqlite3_exec(db, "DELETE FROM AutoBlockIP", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        EXPECT_EQ(total(1), 0);
        EXPECT_EQ(total(0), 0);
    }
}

// An outside writer that drops one trigger leaves counts that drift; the
// next writer puts the trigger back and counts afresh.
TEST_F(SchemaUpgradeTest, MissingTriggerIsRestoredAndTheRowsRecounted)
{
    ASSERT_EQ(total(1), 2);
    sqlite3 *db = raw();
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TRIGGER autoblock_count_insert_after;"
                           "INSERT INTO AutoBlockIP VALUES('10.0.0.7', 1, 0, 1, 'x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(total(1), 3);
    EXPECT_EQ(added(), kAdded);
}

} // namespace
} // namespace vexotest
