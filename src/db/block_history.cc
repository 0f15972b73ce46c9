#include "db/block_history.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/error.h"
#include "core/guards.h"
#include "core/time_math.h"

namespace vexo {

namespace {

bool fail(sqlite3 *db)
{
    VEXO_LOG("%s:%d block history statement failed: %s.\n", sqlite3_errmsg(db));
    VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    return false;
}

} // namespace

bool history_expiry(sqlite3 *db, const char *entry, int32_t base, double growth, int64_t now, int32_t *expiry)
{
    Statement prune, get;
    if (sqlite3_prepare_v2(db, "DELETE FROM AutoBlockHistory WHERE BlockTime<?1", -1, prune.out(), nullptr) !=
            SQLITE_OK ||
        sqlite3_bind_int64(prune.get(), 1, now - kHistoryDays * 86400) != SQLITE_OK ||
        sqlite3_step(prune.get()) != SQLITE_DONE)
        return fail(db);
    *expiry = base;
    if (base == 0 || base <= now || !(growth > 1.0))
        return true;
    if (sqlite3_prepare_v2(db, "SELECT Duration FROM AutoBlockHistory WHERE Entry=?1", -1, get.out(), nullptr) !=
            SQLITE_OK ||
        sqlite3_bind_text(get.get(), 1, entry, -1, SQLITE_STATIC) != SQLITE_OK)
        return fail(db);
    int rc = sqlite3_step(get.get());
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW)
        return fail(db);
    int64_t previous = sqlite3_column_int64(get.get(), 0);
    if (previous <= 0)
        return true; // the last block never ended: nothing to grow from
    double grown = std::round(static_cast<double>(previous) * growth);
    int64_t duration = grown >= static_cast<double>(kMaxBlockSeconds) ? kMaxBlockSeconds : static_cast<int64_t>(grown);
    *expiry = std::max(base, clamp_to_int32(now + duration));
    return true;
}

bool history_record(sqlite3 *db, const char *entry, int64_t now, int32_t expiry)
{
    Statement put;
    int64_t duration = expiry == 0 ? 0 : int64_t{expiry} - now;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO AutoBlockHistory(Entry,BlockTime,Duration,Count) VALUES(?1,?2,?3,1) "
                           "ON CONFLICT(Entry) DO UPDATE SET BlockTime=excluded.BlockTime,"
                           "Duration=excluded.Duration,Count=Count+1",
                           -1, put.out(), nullptr) != SQLITE_OK ||
        sqlite3_bind_text(put.get(), 1, entry, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_int64(put.get(), 2, now) != SQLITE_OK || sqlite3_bind_int64(put.get(), 3, duration) != SQLITE_OK ||
        sqlite3_step(put.get()) != SQLITE_DONE)
        return fail(db);
    return true;
}

int history_count(sqlite3 *db, const char *entry)
{
    Statement get;
    if (sqlite3_prepare_v2(db, "SELECT Count,BlockTime FROM AutoBlockHistory WHERE Entry=?1", -1, get.out(),
                           nullptr) != SQLITE_OK ||
        sqlite3_bind_text(get.get(), 1, entry, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(get.get()) != SQLITE_ROW)
        return 0;
    if (sqlite3_column_int64(get.get(), 1) < static_cast<int64_t>(std::time(nullptr)) - kHistoryDays * 86400)
        return 0;
    return sqlite3_column_int(get.get(), 0);
}

} // namespace vexo
