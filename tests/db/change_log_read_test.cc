// Two readers of one change log, as the fleet daemon and the packet-filter
// daemon are: the log keeps its bound however far one of them lags, the one
// that fell off is told to read the lists whole, and neither one's reading
// changes what the other reads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "calls/change_log.h"
#include "support/sandbox.h"

namespace {

using vexotest::SandboxTest;

class ChangeLogReadTest : public SandboxTest {};

// Appends n rows to the log as a writer would (the bound's trigger fires for each).
void log_rows(sqlite3 *db, int n)
{
    const std::string sql = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                            std::to_string(n) +
                            ") INSERT INTO AutoBlockChange(Entry, Deny, RecordTime, ExpireTime, Removed, OldExpireTime, "
                            "Time) SELECT '198.18.' || (i / 256 % 256) || '.' || (i % 256), 1, 1, 0, 0, 0, 1 FROM k";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

struct Read {
    size_t rows;
    int64_t first, last;
    bool gap;
};

Read read_after(sqlite3 *db, int64_t id)
{
    std::vector<vexo::ListChange> rows;
    bool gap = false;
    EXPECT_TRUE(vexo::changes_after(db, id, 200000, rows, &gap));
    return {rows.size(), rows.empty() ? 0 : rows.front().id, rows.empty() ? 0 : rows.back().id, gap};
}

TEST_F(ChangeLogReadTest, TwoReadersOfOneLogPastItsBound)
{
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.1", "sshd"), 0); // the log and its first row
    sqlite3 *writer = nullptr, *fleet = nullptr, *filter = nullptr;
    for (sqlite3 **db : {&writer, &fleet, &filter})
        ASSERT_EQ(sqlite3_open_v2(VEXO_DB_PATH, db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    Read r = read_after(fleet, 0);
    ASSERT_EQ(r.rows, 1u);
    const int64_t start = r.last;
    EXPECT_EQ(read_after(filter, 0).last, start);

    // The fleet keeps up; the packet filter stops reading at its first row.
    log_rows(writer, 99999);
    r = read_after(fleet, start);
    EXPECT_FALSE(r.gap);
    EXPECT_EQ(r.rows, 99999u);
    const int64_t fleetAt = r.last;
    log_rows(writer, 10);

    auto count = [&] {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(writer, "SELECT count(*), min(Id) FROM AutoBlockChange", -1, &st, nullptr);
        sqlite3_step(st);
        const std::pair<int64_t, int64_t> c{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
        sqlite3_finalize(st);
        return c;
    };
    const auto [rows, first] = count();
    EXPECT_EQ(rows, 100000) << "a reader that lags holds no row";
    // Fallen off, by one row or by all: read the lists whole. A reader at the
    // row before the first one held misses nothing.
    for (int64_t at : {start, first - 2, int64_t{0}})
        EXPECT_TRUE(read_after(filter, at).gap) << at;
    r = read_after(filter, first - 1);
    EXPECT_FALSE(r.gap);
    EXPECT_EQ(r.first, first);
    // The other reader's reading moved nothing for this one.
    r = read_after(fleet, fleetAt);
    EXPECT_FALSE(r.gap);
    EXPECT_EQ(r.rows, 10u);
    EXPECT_EQ(r.first, fleetAt + 1);
    EXPECT_EQ(count(), std::make_pair(rows, first));
    EXPECT_EQ(sqlite3_total_changes(fleet) + sqlite3_total_changes(filter), 0) << "reading wrote";
    for (sqlite3 *db : {writer, fleet, filter})
        sqlite3_close(db);
}

} // namespace
