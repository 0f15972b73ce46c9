// One page of the deny or allow networks in address order (IPv6 space, so
// IPv4 networks come between :: and the rest of IPv6), with the number of
// live entries of that list.
//
// A read only: expired entries are left out, not released, and a database
// whose writers never added a network has none. Count and page are two
// statements in autocommit mode; another process may change the table
// between them, and the page never holds more rows than were allocated.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "net/cidr.h"

namespace {

constexpr const char *kLive = "Deny=?1 AND (ExpireTime=0 OR ExpireTime>=?2)";

bool prepare_bound(sqlite3 *db, const char *sql, uint32_t deny, vexo::Statement *stmt)
{
    auto now = static_cast<int64_t>(static_cast<int32_t>(std::time(nullptr)));
    return sqlite3_prepare_v2(db, sql, -1, stmt->out(), nullptr) == SQLITE_OK &&
           sqlite3_bind_int(stmt->get(), 1, static_cast<int>(deny)) == SQLITE_OK &&
           sqlite3_bind_int64(stmt->get(), 2, now) == SQLITE_OK;
}

bool no_table(sqlite3 *db) { return std::strncmp(sqlite3_errmsg(db), "no such table", 13) == 0; }

// Up to wanted rows of the page into rows: the number read, or -1 after a
// failed step.
int32_t read_page(sqlite3 *db, sqlite3_stmt *page, int64_t wanted, AutoBlockNetInfo *rows)
{
    int32_t read = 0;
    while (read < wanted) {
        int rc = sqlite3_step(page);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW || sqlite3_column_bytes(page, 0) != 16) {
            if (rc == SQLITE_ROW)
                continue; // a row not written by the library
            VEXO_LOG("%s:%d sqlite3_step error: %s.\n", sqlite3_errmsg(db));
            VEXO_SET_ERROR(ERR_OPERATION_FAILED);
            return -1;
        }
        vexo::net::Bytes first{};
        std::memcpy(first.data(), sqlite3_column_blob(page, 0), 16);
        vexo::net::Network n = vexo::net::network_of(first, sqlite3_column_int(page, 1));
        AutoBlockNetInfo &row = rows[read++];
        std::snprintf(row.network, sizeof row.network, "%s", vexo::net::format_network(n).c_str());
        row.prefix = n.written_prefix();
        row.recordTime = static_cast<int32_t>(sqlite3_column_int64(page, 2));
        row.expireTime = static_cast<int32_t>(sqlite3_column_int64(page, 3));
    }
    return read;
}

int list_networks(uint32_t deny, int32_t start, int32_t limit, AutoBlockNetInfo **list, int32_t *count,
                  int32_t *total)
{
    if (deny > 1 || start < 0 || limit < -1 || list == nullptr || *list != nullptr || count == nullptr ||
        total == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;

    char sql[256];
    std::snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM AutoBlockNet WHERE %s", kLive);
    vexo::Statement countStmt;
    if (!prepare_bound(db.get(), sql, deny, &countStmt)) {
        if (no_table(db.get())) {
            *count = 0;
            *total = 0;
            return 0;
        }
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    if (sqlite3_step(countStmt.get()) != SQLITE_ROW) {
        VEXO_LOG("%s:%d sqlite3_step error: %s.\n", sqlite3_errmsg(db.get()));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    const auto matching = static_cast<int32_t>(sqlite3_column_int64(countStmt.get(), 0));
    const int64_t wanted = limit >= 0 ? limit : int64_t{matching} - start;
    if (wanted <= 0) {
        *count = 0;
        *total = matching;
        return 0;
    }

    std::snprintf(sql, sizeof sql,
                  "SELECT First,Prefix,RecordTime,ExpireTime FROM AutoBlockNet WHERE %s ORDER BY First,Last DESC "
                  "LIMIT ?3,?4",
                  kLive);
    vexo::Statement page;
    if (!prepare_bound(db.get(), sql, deny, &page) || sqlite3_bind_int(page.get(), 3, start) != SQLITE_OK ||
        sqlite3_bind_int64(page.get(), 4, wanted) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    auto *rows = static_cast<AutoBlockNetInfo *>(std::calloc(static_cast<size_t>(wanted), sizeof(AutoBlockNetInfo)));
    if (rows == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
    const int32_t read = read_page(db.get(), page.get(), wanted, rows);
    if (read < 0) {
        VEXOAutoBlockNetInfoFree(rows);
        return -1;
    }
    *count = read;
    *list = read > 0 ? rows : (VEXOAutoBlockNetInfoFree(rows), nullptr);
    *total = matching;
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListGet(uint32_t deny, int32_t start, int32_t limit,
                                                             AutoBlockNetInfo **list, int32_t *count, int32_t *total)
try {
    return list_networks(deny, start, limit, list, count, total);
}
VEXO_BOUNDARY_CATCH(-1)
