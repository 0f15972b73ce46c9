// One page of the deny or allow networks in address order (IPv6 space, so
// IPv4 networks come between :: and the rest of IPv6), with the number of
// live entries of that list; for the tool, of those whose text matches a
// match text (calls/network_page.h). The table holds no text of a network,
// so a match reads the live networks whole, asks SQLite's LIKE of each text
// (the very test of the address lists) and pages what is kept.
//
// A read only: expired entries are left out, not released, and a database
// whose writers never added a network has none. Count and page are two
// statements in autocommit mode; another process may change the table
// between them, and the page never holds more rows than were allocated.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "calls/cidr.h"
#include "calls/network_page.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"
#include "list/list_statements.h"
#include "list/page_rows.h"

namespace {

constexpr const char *kLive = "Deny=?1 AND (ExpireTime=0 OR ExpireTime>=?2)";

// The moment entries are live at (?2), as 32-bit times go.
int64_t live_at() { return static_cast<int64_t>(static_cast<int32_t>(std::time(nullptr))); }

bool no_table(sqlite3 *db) { return std::strncmp(sqlite3_errmsg(db), "no such table", 13) == 0; }

// A row the library wrote (its First is 16 bytes) into row; false for any
// other, which the page passes over.
bool fill_row(sqlite3_stmt *page, AutoBlockNetInfo &row)
{
    if (sqlite3_column_bytes(page, 0) != 16)
        return false;
    vexo::net::Bytes first{};
    std::memcpy(first.data(), sqlite3_column_blob(page, 0), 16);
    vexo::net::Network n = vexo::net::network_of(first, sqlite3_column_int(page, 1));
    std::snprintf(row.network, sizeof row.network, "%s", vexo::net::format_network(n).c_str());
    row.prefix = n.written_prefix();
    row.recordTime = static_cast<int32_t>(sqlite3_column_int64(page, 2));
    row.expireTime = static_cast<int32_t>(sqlite3_column_int64(page, 3));
    return true;
}

// The number of live entries into matching. A database without the network
// table has none: *found is then false, and nothing failed.
bool count_live(sqlite3 *db, uint32_t deny, bool *found, int32_t *matching)
{
    char sql[256];
    std::snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM AutoBlockNet WHERE %s", kLive);
    vexo::Statement stmt;
    *found = true;
    if (!vexo::prepare_with(db, sql, &stmt, static_cast<int>(deny), live_at())) {
        if (no_table(db)) {
            *found = false;
            return true;
        }
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        VEXO_LOG("%s:%d sqlite3_step error: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    *matching = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 0));
    return true;
}

// Up to wanted live entries from start; an empty page hands out no array.
int hand_out_page(sqlite3 *db, uint32_t deny, int32_t start, int64_t wanted, AutoBlockNetInfo **list,
                  int32_t *count)
{
    char sql[256];
    std::snprintf(sql, sizeof sql,
                  "SELECT First,Prefix,RecordTime,ExpireTime FROM AutoBlockNet WHERE %s ORDER BY First,Last DESC "
                  "LIMIT ?3,?4",
                  kLive);
    vexo::Statement page;
    if (!vexo::prepare_with(db, sql, &page, static_cast<int>(deny), live_at(), start, wanted)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    vexo::Owned<AutoBlockNetInfo, VEXOAutoBlockNetInfoFree> rows(
        static_cast<AutoBlockNetInfo *>(std::calloc(static_cast<size_t>(wanted), sizeof(AutoBlockNetInfo))));
    if (rows == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
    const int32_t read =
        vexo::list::step_rows(db, page.get(), std::span(rows.get(), static_cast<size_t>(wanted)), VEXO_HERE, fill_row);
    if (read < 0)
        return -1;
    *count = read;
    *list = read > 0 ? rows.release() : nullptr;
    return 0;
}

// Every live network of the list whose text matches pattern (a LIKE pattern)
// into rows, in the page's order. A database without the network table has
// none.
bool matching_networks(sqlite3 *db, uint32_t deny, const char *pattern, std::vector<AutoBlockNetInfo> &rows)
{
    char sql[256];
    std::snprintf(sql, sizeof sql,
                  "SELECT First,Prefix,RecordTime,ExpireTime FROM AutoBlockNet WHERE %s ORDER BY First,Last DESC",
                  kLive);
    vexo::Statement all, like;
    if (!vexo::prepare_with(db, sql, &all, static_cast<int>(deny), live_at())) {
        if (no_table(db))
            return true;
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    if (!vexo::prepare_with(db, "SELECT ?1 LIKE ?2", &like, "", pattern)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
        AutoBlockNetInfo row = {};
        if (!fill_row(all.get(), row))
            continue;
        sqlite3_reset(like.get());
        if (!vexo::bind_at(like.get(), 1, static_cast<const char *>(row.network)) ||
            sqlite3_step(like.get()) != SQLITE_ROW) {
            VEXO_SET_ERROR(ERR_OPERATION_FAILED);
            return false;
        }
        if (sqlite3_column_int(like.get(), 0) == 1)
            rows.push_back(row);
    }
    if (rc != SQLITE_DONE) {
        VEXO_LOG("%s:%d sqlite3_step error: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    return true;
}

// The page of the networks that match: no more rows than are left from start.
int hand_out_matching(sqlite3 *db, uint32_t deny, const char *match, int32_t start, int32_t limit,
                      AutoBlockNetInfo **list, int32_t *count, int32_t *total)
{
    char pattern[1024] = {};
    vexo::list::match_pattern(match, pattern);
    std::vector<AutoBlockNetInfo> rows;
    if (!matching_networks(db, deny, pattern, rows))
        return -1;
    const auto matching = static_cast<int64_t>(rows.size());
    const int64_t left = std::max<int64_t>(matching - start, 0);
    const int64_t wanted = limit >= 0 ? std::min<int64_t>(limit, left) : left;
    *count = 0;
    if (wanted > 0) {
        vexo::Owned<AutoBlockNetInfo, VEXOAutoBlockNetInfoFree> page(
            static_cast<AutoBlockNetInfo *>(std::calloc(static_cast<size_t>(wanted), sizeof(AutoBlockNetInfo))));
        if (page == nullptr) {
            VEXO_SET_ERROR(ERR_NO_MEMORY);
            return -1;
        }
        std::copy_n(rows.begin() + start, wanted, page.get());
        *count = static_cast<int32_t>(wanted);
        *list = page.release();
    }
    *total = static_cast<int32_t>(matching);
    return 0;
}

// The export sizes the page's array by the limit; the tool's call by the
// rows left, so that any limit serves to mean "all".
int list_networks(uint32_t deny, const char *match, bool sized_by_rows, int32_t start, int32_t limit,
                  AutoBlockNetInfo **list, int32_t *count, int32_t *total)
{
    if (deny > 1 || start < 0 || limit < -1 || list == nullptr || *list != nullptr || count == nullptr ||
        total == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    if (match != nullptr && match[0] != '\0')
        return hand_out_matching(db.get(), deny, match, start, limit, list, count, total);

    bool found = false;
    int32_t matching = 0;
    if (!count_live(db.get(), deny, &found, &matching))
        return -1;
    const int64_t left = int64_t{matching} - start;
    const int64_t wanted = limit < 0 ? left : sized_by_rows ? std::min<int64_t>(limit, left) : limit;
    if (!found || wanted <= 0) {
        *count = 0;
        *total = matching;
        return 0;
    }
    if (hand_out_page(db.get(), deny, start, wanted, list, count) < 0)
        return -1;
    *total = matching;
    return 0;
}

} // namespace

int vexo::list::network_page(uint32_t deny, const char *match, int32_t start, int32_t limit, AutoBlockNetInfo **list,
                             int32_t *count, int32_t *total)
try {
    return list_networks(deny, match, true, start, limit, list, count, total);
}
VEXO_BOUNDARY_CATCH(-1)

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListGet(uint32_t deny, int32_t start, int32_t limit,
                                                             AutoBlockNetInfo **list, int32_t *count, int32_t *total)
try {
    return list_networks(deny, nullptr, false, start, limit, list, count, total);
}
VEXO_BOUNDARY_CATCH(-1)
