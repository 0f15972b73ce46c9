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
#include "db/snapshot.h"
#include "vexoautoblock.h"

namespace {

constexpr char kCountSql[] = "SELECT COUNT(*) FROM AutoBlockIP WHERE Deny == @deny AND IP LIKE @match;";
static_assert(sizeof kCountSql - 1 == 72, "the count statement is 72 bytes");
constexpr char kKeptCountSql[] = "SELECT IFNULL(SUM(Rows), 0) FROM AutoBlockCount WHERE Deny == @deny;";

// Order codes 0, 1, 2 and 5; 3 and 4 are not orders.
const char *orderClause(uint32_t order)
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

const char *directionWord(uint32_t direction)
{
    static const char *const words[] = {"ASC", "DESC", ""};
    return direction <= AUTOBLOCK_DIRECTION_NONE ? words[direction] : nullptr;
}

// Binds an int by parameter name; a name the statement lacks is a failure.
bool bindInt(sqlite3 *db, sqlite3_stmt *stmt, const char *name, int value)
{
    int index = sqlite3_bind_parameter_index(stmt, name);
    if (index == 0 || sqlite3_bind_int(stmt, index, value) != SQLITE_OK) {
        VEXO_LOG("%s:%d sqlite3_bind_int error: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    return true;
}

// Binds text without a copy: the pattern outlives the statement.
bool bindText(sqlite3 *db, sqlite3_stmt *stmt, const char *name, const char *text)
{
    int index = sqlite3_bind_parameter_index(stmt, name);
    if (index == 0 ||
        sqlite3_bind_text(stmt, index, text, static_cast<int>(std::strlen(text)), SQLITE_STATIC) != SQLITE_OK) {
        VEXO_LOG("%s:%d sqlite3_bind_text error: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    return true;
}

bool prepare(sqlite3 *db, const char *sql, int length, vexo::Statement &stmt)
{
    if (sqlite3_prepare_v2(db, sql, length, stmt.out(), nullptr) != SQLITE_OK) {
        VEXO_LOG("%s:%d sqlite3_prepare_v2 error: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    return true;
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
    const char *dirWord = directionWord(direction);
    if (dirWord == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char *orderText = orderClause(order);
    if (orderText == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }

    // Empty pieces keep their separating blanks.
    const bool filtered = match != nullptr && match[0] != '\0';
    char listSql[1024] = {};
    std::snprintf(listSql, sizeof listSql, "%s %s %s %s %s;", "SELECT * FROM AutoBlockIP WHERE Deny == @deny",
                  filtered ? "AND IP LIKE @match" : "", orderText, dirWord, "LIMIT @start,@limit");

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
    vexo::Statement countStmt;
    if (!(kept ? prepare(db.get(), kKeptCountSql, sizeof kKeptCountSql - 1, countStmt)
               : prepare(db.get(), kCountSql, sizeof kCountSql - 1, countStmt)) ||
        !bindInt(db.get(), countStmt.get(), "@deny", denyValue) ||
        (!kept && !bindText(db.get(), countStmt.get(), "@match", pattern)))
        return -1;
    if (sqlite3_step(countStmt.get()) != SQLITE_ROW) {
        VEXO_LOG("%s:%d sqlite3_step error: %s.\n", sqlite3_errmsg(db.get()));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    const auto matching = static_cast<int32_t>(sqlite3_column_int64(countStmt.get(), 0));

    vexo::Statement listStmt;
    if (!prepare(db.get(), listSql, static_cast<int>(std::strlen(listSql)), listStmt) ||
        !bindInt(db.get(), listStmt.get(), "@deny", denyValue) ||
        (filtered && !bindText(db.get(), listStmt.get(), "@match", pattern)) ||
        !bindInt(db.get(), listStmt.get(), "@start", start) || !bindInt(db.get(), listStmt.get(), "@limit", limit))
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

    int32_t read = 0;
    while (read < wanted) {
        int rc = sqlite3_step(listStmt.get());
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            // A failed step must not come back as a short list.
            VEXO_LOG("%s:%d sqlite3_step error: %s.\n", sqlite3_errmsg(db.get()));
            VEXO_SET_ERROR(ERR_OPERATION_FAILED);
            VEXOAutoBlockIPInfoFree(rows);
            return -1;
        }
        AutoBlockIPInfo &row = rows[read++];
        const auto *ip = reinterpret_cast<const char *>(sqlite3_column_text(listStmt.get(), 0));
        std::snprintf(row.ip, sizeof row.ip, "%s", ip != nullptr ? ip : "");
        row.recordTime = static_cast<int32_t>(sqlite3_column_int64(listStmt.get(), 1));
        row.expireTime = static_cast<int32_t>(sqlite3_column_int64(listStmt.get(), 2));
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
