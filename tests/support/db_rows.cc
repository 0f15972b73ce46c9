/*
 * Gives tests direct access to the SQLite file at VEXO_DB_PATH. Reading and the integrity check
 * use SQLite itself, while inserting goes through the library's own address conversion and add
 * functions. The readers open their own connection on each call and signal trouble only through
 * the return value; the writers raise gtest failures.
 */
#include "support/db_rows.h"

#include <ctime>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "core/paths.h"
#include "vexoautoblock.h"

namespace vexotest {

std::vector<DbRow> db_rows()
{
    std::vector<DbRow> rows;
    if (::access(VEXO_DB_PATH, F_OK) != 0)
        return rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 3000);
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT IP, RecordTime, ExpireTime, Deny, IPStd FROM AutoBlockIP ORDER BY IP;", -1,
                           &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto text = [&](int col) {
                // A NULL column yields a null pointer, which std::string must not be built from,
                // so it becomes an empty string.
                const unsigned char *t = sqlite3_column_text(stmt, col);
                return t != nullptr ? std::string(reinterpret_cast<const char *>(t)) : std::string();
            };
            rows.push_back({text(0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2),
                            sqlite3_column_int(stmt, 3), text(4)});
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::string integrity_check()
{
    sqlite3 *db = nullptr;
    std::string answer = "cannot open";
    // Without SQLITE_OPEN_CREATE a missing file gives "cannot open" instead of a new empty
    // database that would pass the check.
    if (sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 3000);
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            answer = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        else
            answer = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return answer;
}

void put_row(sqlite3 *db, const NewRow &row)
{
    char present[46] = {}, standard[46] = {};
    ASSERT_EQ(VEXOAutoBlockIPToPresentFormat(row.address, present, sizeof present), 0) << row.address;
    ASSERT_EQ(VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard), 0) << row.address;
    // An explicit 0 is kept; only an absent time becomes the current one.
    const int32_t recorded = row.recorded.value_or(static_cast<int32_t>(std::time(nullptr)));
    EXPECT_EQ(VEXOAutoBlockDBIPAdd(db, present, standard, recorded, row.expires, row.deny, 1), 0) << row.address;
}

void put_row(const NewRow &row)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    // A failed ASSERT inside this call returns only from the inner function, so the close below
    // still runs.
    put_row(db, row);
    VEXOAutoBlockDBClose(db);
}

} // namespace vexotest
