// What every block shares: its terms, its end and its notice.
#ifndef VEXO_LIST_BLOCK_H
#define VEXO_LIST_BLOCK_H

#include <cstdint>
#include <sqlite3.h>

#include "calls/cidr.h"
#include "db/entry_origin.h"
#include "vexoautoblock.h"

namespace vexo {

// The moment a block of expireDays taken at now ends; 0 when it never ends.
// The caller's one reading of the clock: the block's time, its end and the
// duration kept for the next block then agree.
int32_t block_expiry(int32_t expireDays, int64_t now);

// What a block is taken with: the settings, the growth of a repeat
// offender's block and the moment it is taken.
struct BlockTerms {
    AutoBlockConf conf = {};
    double growth = 0;
    int64_t now = 0;
};

// Reads the settings and the growth; false when the settings cannot be read
// (logged with the blocking operation's file and line).
bool read_block_terms(BlockTerms *terms, const char *file, int line);
#define VEXO_READ_BLOCK_TERMS(terms) ::vexo::read_block_terms((terms), __FILE_NAME__, __LINE__)

// The end of a new block of entry (an address in present form or
// "ADDRESS/PREFIX"): the configured days, grown for a repeat offender
// (db/block_history.h). False after a failed statement.
bool grown_expiry(sqlite3 *db, const char *entry, const BlockTerms &terms, int32_t *expiry);

// The system event and the "AutoBlockAdd" notification of a new block;
// address is the present form or the network's "ADDRESS/PREFIX". Its
// failures are recorded with the blocking operation's file and line.
void notify_auto_block_add(const char *address, const AutoBlockConf *conf, const char *service, const char *file,
                        int line);
#define VEXO_NOTIFY_BLOCK(address, conf, service)                                                                    \
    ::vexo::notify_auto_block_add((address), (conf), (service), __FILE_NAME__, __LINE__)

// Blocks one address for the configured days (grown for a repeat
// offender), storing origin with it, with event and notification for a new
// block. Skipped (0) for loopback and for an address an allow entry covers.
// The export VEXOAutoBlockIPAddWithService is this with a manual origin.
// 0 or -1 (the reason recorded).
int block_address(const char *address, const char *service, const EntryOrigin &origin);

// Blocks a network automatically for the configured days (grown for a
// repeat offender), with event and notification; origin is stored with it.
// Skipped (0) when an allow entry covers the address that triggered it.
// 0 or -1.
int block_network(const net::Network &network, const char *trigger, const char *service, const EntryOrigin &origin);

} // namespace vexo

#endif
