// One page of the deny or the allow list.
//
// What the schema lacks is added first (db/schema_upgrade.h: the index of
// each order and the table of counts), then three statements in autocommit
// mode: the release of expired rows, the count of matching rows and the page
// itself. Without a match text the count is the row the counting triggers
// keep for the list; with one, or on a database whose counts could not be
// added, it is a count over the table. Another process may change the table
// between the count and the page, so the two can disagree; reading never goes
// past the rows allocated. The match text only ever reaches SQLite as a bound
// parameter; the statement text is built from fixed pieces alone.
#include <cstdio>
#include <cstring>
#include <span>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "db/schema_upgrade.h"
#include "db/statement.h"
#include "db/snapshot.h"
#include "list/list_statements.h"
#include "list/page_rows.h"
#include "vexoautoblock.h"

namespace {

// A failed SQLite call, named by call, is logged and recorded.
bool succeeded(sqlite3 *db, bool ok, const char *call)
{
    if (!ok) {
        VEXO_LOG("%s:%d %s error: %s.\n", call, sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    }
    return ok;
}

// Binds by parameter name; a name the statement lacks is a failure. Text is
// bound without a copy: the pattern outlives the statement.
bool bind_checked_int(sqlite3 *db, sqlite3_stmt *stmt, const char *name, int value)
{
    return succeeded(db, vexo::bind_int(stmt, name, value), "sqlite3_bind_int");
}

bool bind_checked_text(sqlite3 *db, sqlite3_stmt *stmt, const char *name, const char *text)
{
    return succeeded(db, vexo::bind_text(stmt, name, text), "sqlite3_bind_text");
}

bool prepare(sqlite3 *db, const char *sql, int length, vexo::Statement &stmt)
{
    return succeeded(db, sqlite3_prepare_v2(db, sql, length, stmt.out(), nullptr) == SQLITE_OK, "sqlite3_prepare_v2");
}

// The number of matching rows: the count the triggers keep for the list
// (kept), else a count over the table.
bool count_matching(sqlite3 *db, bool kept, int deny, const char *pattern, int32_t &matching)
{
    vexo::Statement stmt;
    if (!(kept ? prepare(db, vexo::list::kKeptCountSql, sizeof vexo::list::kKeptCountSql - 1, stmt)
               : prepare(db, vexo::list::kCountSql, sizeof vexo::list::kCountSql - 1, stmt)) ||
        !bind_checked_int(db, stmt.get(), "@deny", deny) ||
        (!kept && !bind_checked_text(db, stmt.get(), "@match", pattern)))
        return false;
    if (!succeeded(db, sqlite3_step(stmt.get()) == SQLITE_ROW, "sqlite3_step"))
        return false;
    matching = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 0));
    return true;
}

// The handle of the page: what the schema lacks added, then expired rows
// released. The release is a write: the lists snapshot follows it.
bool open_released(vexo::Database &db, vexo::SchemaState &schema)
{
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return false;
    schema = vexo::upgrade_schema(db.get());
    if (VEXOAutoBlockDBReleaseExpire(db.get()) < 0)
        return false;
    vexo::refresh_snapshot(db.get());
    return true;
}

// The page statement prepared and bound; pattern is null when the statement
// has no match condition.
bool prepare_page(sqlite3 *db, const char *sql, int deny, const char *pattern, int32_t start, int32_t limit,
                  vexo::Statement &stmt)
{
    return prepare(db, sql, static_cast<int>(std::strlen(sql)), stmt) &&
           bind_checked_int(db, stmt.get(), "@deny", deny) &&
           (pattern == nullptr || bind_checked_text(db, stmt.get(), "@match", pattern)) &&
           bind_checked_int(db, stmt.get(), "@start", start) && bind_checked_int(db, stmt.get(), "@limit", limit);
}

bool fill_row(sqlite3_stmt *stmt, AutoBlockIPInfo &row)
{
    const auto *ip = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    std::snprintf(row.ip, sizeof row.ip, "%s", ip != nullptr ? ip : "");
    row.recordTime = static_cast<int32_t>(sqlite3_column_int64(stmt, 1));
    row.expireTime = static_cast<int32_t>(sqlite3_column_int64(stmt, 2));
    return true;
}

// Up to wanted rows of the page, in an array of wanted rows however many are
// found; the outputs are written only on success.
int hand_out_page(sqlite3 *db, sqlite3_stmt *stmt, int64_t wanted, int32_t matching, AutoBlockIPInfo **list,
                  int32_t *count, int32_t *total)
{
    if (wanted <= 0) {
        *count = 0;
        *list = nullptr;
        *total = matching;
        return 0;
    }
    vexo::Owned<AutoBlockIPInfo, VEXOAutoBlockIPInfoFree> rows(VEXOAutoBlockIPInfoAlloc(static_cast<int32_t>(wanted)));
    if (rows == nullptr)
        return -1;
    const int32_t read =
        vexo::list::step_rows(db, stmt, std::span(rows.get(), static_cast<size_t>(wanted)), VEXO_HERE, fill_row);
    if (read < 0)
        return -1;
    *count = read;
    *list = rows.release();
    *total = matching;
    return 0;
}

// The page, on a handle of its own that is closed before it returns.
int list_page(uint32_t deny, int32_t start, int32_t limit, const char *match, uint32_t order, uint32_t direction,
              AutoBlockIPInfo **list, int32_t *count, int32_t *total)
{
    if (deny > 1 || start < 0 || limit < -1 || list == nullptr || *list != nullptr || count == nullptr ||
        total == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const bool filtered = match != nullptr && match[0] != '\0';
    char listSql[1024] = {};
    if (!vexo::list::page_sql(order, direction, filtered, listSql)) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }

    // The handle is declared before the statements, so they are finalized
    // before it is closed.
    vexo::Database db;
    vexo::SchemaState schema;
    if (!open_released(db, schema))
        return -1;

    char pattern[1024] = {};
    vexo::list::match_pattern(match, pattern);
    const int denyValue = deny == 1 ? 1 : 0;

    const bool kept = !filtered && schema.has(vexo::kListCounts);
    int32_t matching = 0;
    if (!count_matching(db.get(), kept, denyValue, pattern, matching))
        return -1;

    vexo::Statement listStmt;
    if (!prepare_page(db.get(), listSql, denyValue, filtered ? pattern : nullptr, start, limit, listStmt))
        return -1;
    // The array is sized by the limit, not by the rows found.
    const int64_t wanted = limit > 0 ? limit : (limit == -1 ? int64_t{matching} - start : 0);
    return hand_out_page(db.get(), listStmt.get(), wanted, matching, list, count, total);
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListGet(uint32_t deny, int32_t start, int32_t limit,
                                                            const char *match, uint32_t order, uint32_t direction,
                                                            AutoBlockIPInfo **list, int32_t *count, int32_t *total)
try {
    return list_page(deny, start, limit, match, order, direction, list, count, total);
}
VEXO_BOUNDARY_CATCH(-1)
