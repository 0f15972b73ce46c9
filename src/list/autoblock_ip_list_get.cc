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
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "db/schema_upgrade.h"
#include "db/statement.h"
#include "db/snapshot.h"
#include "vexoautoblock.h"

namespace {

constexpr char kCountSql[] = "SELECT COUNT(*) FROM AutoBlockIP WHERE Deny == @deny AND IP LIKE @match;";
static_assert(sizeof kCountSql - 1 == 72, "the count statement is 72 bytes");
constexpr char kKeptCountSql[] = "SELECT IFNULL(SUM(Rows), 0) FROM AutoBlockCount WHERE Deny == @deny;";

// Order codes 0, 1, 2 and 5; 3 and 4 are not orders.
const char *order_clause(uint32_t order)
{
    switch (order) {
    case AUTOBLOCK_ORDER_IPSTD:
        return "ORDER BY IPSTD";
    case AUTOBLOCK_ORDER_RECORDTIME:
        return "ORDER BY RECORDTIME";
    case AUTOBLOCK_ORDER_EXPIRETIME:
        // 2^63 is read as a real above every stored time: rows that never
        // expire sort after all others ascending, before them descending.
        return "ORDER BY CASE WHEN EXPIRETIME = 0 THEN 9223372036854775808 ELSE EXPIRETIME END";
    case AUTOBLOCK_ORDER_NONE:
        return "";
    default:
        return nullptr;
    }
}

const char *direction_word(uint32_t direction)
{
    static const char *const words[] = {"ASC", "DESC", ""};
    return direction <= AUTOBLOCK_DIRECTION_NONE ? words[direction] : nullptr;
}

// The page statement; false for an order or a direction that is none. Empty
// pieces keep their separating blanks.
bool page_sql(uint32_t order, uint32_t direction, bool filtered, char (&sql)[1024])
{
    const char *dirWord = direction_word(direction);
    const char *orderText = order_clause(order);
    if (dirWord == nullptr || orderText == nullptr)
        return false;
    std::snprintf(sql, sizeof sql, "%s %s %s %s %s;", "SELECT * FROM AutoBlockIP WHERE Deny == @deny",
                  filtered ? "AND IP LIKE @match" : "", orderText, dirWord, "LIMIT @start,@limit");
    return true;
}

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
    if (!(kept ? prepare(db, kKeptCountSql, sizeof kKeptCountSql - 1, stmt)
               : prepare(db, kCountSql, sizeof kCountSql - 1, stmt)) ||
        !bind_checked_int(db, stmt.get(), "@deny", deny) ||
        (!kept && !bind_checked_text(db, stmt.get(), "@match", pattern)))
        return false;
    if (!succeeded(db, sqlite3_step(stmt.get()) == SQLITE_ROW, "sqlite3_step"))
        return false;
    matching = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 0));
    return true;
}

// Up to wanted rows of the page into rows: the number read, or -1 after a
// failed step, which must not come back as a short list.
int32_t read_page(sqlite3 *db, sqlite3_stmt *stmt, int64_t wanted, AutoBlockIPInfo *rows)
{
    int32_t read = 0;
    while (read < wanted) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (!succeeded(db, rc == SQLITE_ROW, "sqlite3_step"))
            return -1;
        AutoBlockIPInfo &row = rows[read++];
        const auto *ip = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        std::snprintf(row.ip, sizeof row.ip, "%s", ip != nullptr ? ip : "");
        row.recordTime = static_cast<int32_t>(sqlite3_column_int64(stmt, 1));
        row.expireTime = static_cast<int32_t>(sqlite3_column_int64(stmt, 2));
    }
    return read;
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
    if (!page_sql(order, direction, filtered, listSql)) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }

    // The handle is declared before the statements, so they are finalized
    // before it is closed.
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    const vexo::SchemaState schema = vexo::upgrade_schema(db.get());
    if (VEXOAutoBlockDBReleaseExpire(db.get()) < 0)
        return -1;
    // The release is a write: the lists snapshot follows it.
    vexo::refresh_snapshot(db.get());

    // Without a match text the pattern is "%%", which matches every address.
    char pattern[1024] = {};
    std::snprintf(pattern, sizeof pattern, "%%%s%%", match != nullptr ? match : "");
    const int denyValue = deny == 1 ? 1 : 0;

    const bool kept = !filtered && schema.has(vexo::kListCounts);
    int32_t matching = 0;
    if (!count_matching(db.get(), kept, denyValue, pattern, matching))
        return -1;

    vexo::Statement listStmt;
    if (!prepare(db.get(), listSql, static_cast<int>(std::strlen(listSql)), listStmt) ||
        !bind_checked_int(db.get(), listStmt.get(), "@deny", denyValue) ||
        (filtered && !bind_checked_text(db.get(), listStmt.get(), "@match", pattern)) ||
        !bind_checked_int(db.get(), listStmt.get(), "@start", start) ||
        !bind_checked_int(db.get(), listStmt.get(), "@limit", limit))
        return -1;

    // The array is sized by the limit, not by the rows found.
    const int64_t wanted = limit > 0 ? limit : (limit == -1 ? int64_t{matching} - start : 0);
    if (wanted <= 0) {
        *count = 0;
        *list = nullptr;
        *total = matching;
        return 0;
    }
    AutoBlockIPInfo *rows = VEXOAutoBlockIPInfoAlloc(static_cast<int32_t>(wanted));
    if (rows == nullptr)
        return -1;

    const int32_t read = read_page(db.get(), listStmt.get(), wanted, rows);
    if (read < 0) {
        VEXOAutoBlockIPInfoFree(rows);
        return -1;
    }
    *count = read;
    *list = rows;
    *total = matching;
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListGet(uint32_t deny, int32_t start, int32_t limit,
                                                            const char *match, uint32_t order, uint32_t direction,
                                                            AutoBlockIPInfo **list, int32_t *count, int32_t *total)
try {
    return list_page(deny, start, limit, match, order, direction, list, count, total);
}
VEXO_BOUNDARY_CATCH(-1)
