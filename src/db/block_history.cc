/*
 * Lets a repeated block last longer than the one before. history_expiry reads the stored duration
 * and history_record replaces it, so for one block the expiry must be asked first, or the block
 * would grow from itself. If the grown expiry is what gets recorded, growth compounds: with factor
 * 2, 600 seconds become 1200, then 2400.
 */
#include "db/block_history.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/error.h"
#include "core/guards.h"
#include "core/time_math.h"
#include "db/statement.h"

namespace vexo {

namespace {

// Call it right after the failing statement: sqlite3_errmsg describes only the latest call on the
// handle.
bool fail(sqlite3 *db)
{
    VEXO_LOG("%s:%d block history statement failed: %s.\n", sqlite3_errmsg(db));
    VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    return false;
}

} // namespace

bool history_expiry(sqlite3 *db, const char *entry, int32_t base, double growth, int64_t now, int32_t *expiry)
{
    if (!run_with(db, "DELETE FROM AutoBlockHistory WHERE BlockTime<?1", now - kHistoryDays * 86400))
        return fail(db);
    *expiry = base;
    // Written as a negation so that a NaN growth also leaves base unchanged.
    if (base == 0 || base <= now || !(growth > 1.0))
        return true;
    Statement get;
    if (!prepare_with(db, "SELECT Duration FROM AutoBlockHistory WHERE Entry=?1", &get, entry))
        return fail(db);
    switch (sqlite3_step(get.get())) {
    case SQLITE_ROW:
        break;
    case SQLITE_DONE:
        return true;
    default:
        return fail(db);
    }
    int64_t previous = sqlite3_column_int64(get.get(), 0);
    if (previous <= 0)
        return true; // the last block never ended: nothing to grow from
    // Rounded to the nearest second by hand: both are positive, and the
    // library then needs no libm.
    double grown = static_cast<double>(previous) * growth + 0.5;
    // The cap is tested as a double, since casting one too large for int64_t is undefined. 601 *
    // 1.5 + 0.5 = 902.0 gives 902.
    int64_t duration = grown >= static_cast<double>(kMaxBlockSeconds) ? kMaxBlockSeconds : static_cast<int64_t>(grown);
    *expiry = std::max(base, clamp_to_int32(now + duration));
    return true;
}

bool history_record(sqlite3 *db, const char *entry, int64_t now, int32_t expiry)
{
    int64_t duration = expiry == 0 ? 0 : int64_t{expiry} - now;
    // The bare Count is the stored row's, so a conflict adds one to it.
    return run_with(db,
                    "INSERT INTO AutoBlockHistory(Entry,BlockTime,Duration,Count) VALUES(?1,?2,?3,1) "
                    "ON CONFLICT(Entry) DO UPDATE SET BlockTime=excluded.BlockTime,"
                    "Duration=excluded.Duration,Count=Count+1",
                    entry, now, duration) ||
           fail(db);
}

int history_count(sqlite3 *db, const char *entry)
{
    Statement get;
    if (!prepare_with(db, "SELECT Count,BlockTime FROM AutoBlockHistory WHERE Entry=?1", &get, entry) ||
        sqlite3_step(get.get()) != SQLITE_ROW)
        return 0;
    // Nothing is pruned here, so a row past its age may still be present.
    if (sqlite3_column_int64(get.get(), 1) < static_cast<int64_t>(std::time(nullptr)) - kHistoryDays * 86400)
        return 0;
    return sqlite3_column_int(get.get(), 0);
}

} // namespace vexo
