// Repeat offenders: the history of automatic blocks, in the table
// AutoBlockHistory(Entry, BlockTime, Duration, Count) of the block database.
// Entry is an address in present form or a network as "ADDRESS/PREFIX";
// Duration the seconds its last block lasted (0: it never ends); Count the
// blocks since its history began. A row older than 30 days is pruned, so a
// block counts as a repeat only when the one before lies within 30 days.
#ifndef VEXO_DB_BLOCK_HISTORY_H
#define VEXO_DB_BLOCK_HISTORY_H

#include <cstdint>
#include <sqlite3.h>

namespace vexo {

constexpr int64_t kHistoryDays = 30;
constexpr int64_t kMaxBlockSeconds = 365 * 86400;

// The expiry of a new block of entry at now, given the expiry of an
// ordinary block (base, 0 never): for a repeat with growth above 1, the last
// duration times growth (at most 365 days, whole seconds, never before base);
// else base itself. Prunes old rows first. False after recording
// ERR_OPERATION_FAILED.
bool history_expiry(sqlite3 *db, const char *entry, int32_t base, double growth, int64_t now, int32_t *expiry);

// Records that entry was blocked at now until expiry (0 never).
bool history_record(sqlite3 *db, const char *entry, int64_t now, int32_t expiry);

// Blocks of entry within the last 30 days; 0 when none or no history table.
int history_count(sqlite3 *db, const char *entry);

} // namespace vexo

#endif
