// Network entries in the block database: the table AutoBlockNet, its
// flattened coverage AutoBlockNetSpan, and the history of blocks.
//
// AutoBlockNet holds one row per network: First and Last (16-byte blobs in
// IPv6 space, see net/cidr.h), Prefix (in IPv6 space, 96 + N for IPv4),
// RecordTime, ExpireTime (0 never) and Deny, like AutoBlockIP.
//
// AutoBlockNetSpan is what a check reads. Writers keep it as disjoint spans
// [Start, End] of the address space, each carrying the latest expiry of the
// allow entries (AllowExpire) and of the deny entries (DenyExpire) that cover
// every address of the span (NULL: none covers it, 0: one never expires). A
// check is then one indexed lookup, the span with the greatest Start not
// above the address, whatever the number of networks or their lengths: the
// spans are disjoint, so no other span can hold the address. The latest
// expiry is enough for the answer: an entry of that kind is live exactly
// when the latest one is. For the same reason the release of expired
// networks leaves the spans right without recomputing them.
//
// Hand edits. Triggers mark the coverage stale whenever the entries or the
// spans change (db/schema_snapshot_log.cc). The writers here recompute what
// they changed and clear the mark; when it was already set before them (a
// hand edit: the sqlite3 shell), they recompute the whole coverage instead,
// and every other writer of the library recomputes it after its commit
// (db/snapshot.h). While it is set, net_coverage answers from the entries
// themselves.
//
// The writing functions here run inside their caller's transaction;
// ensure_net_tables also runs before it (db/change_log.h, db/schema_upgrade.h)
// and the two lookups of the checks run outside any.
#ifndef VEXO_DB_NET_STORE_H
#define VEXO_DB_NET_STORE_H

#include <cstdint>
#include <sqlite3.h>
#include <vector>

#include "calls/cidr.h"

namespace vexo::net {

struct NetRow {
    Network net;
    int32_t recordTime = 0;
    int32_t expireTime = 0; // 0 never
    int deny = 0;
};

// Creates the network tables and the block history (db/block_history.h)
// when missing; false with ERR_OPERATION_FAILED.
bool ensure_net_tables(sqlite3 *db);

// Deletes expired networks and spans that no live entry covers.
bool net_release_expired(sqlite3 *db);

// Inserts or replaces the row of row.net and brings the spans up to date.
bool net_put(sqlite3 *db, const NetRow &row);

// Recomputes every span from the rows, for rows written without net_put
// (a bulk load).
bool net_rebuild_spans(sqlite3 *db);

// 0 deleted, 1 there was no such network, -1 failure (recorded).
int net_delete(sqlite3 *db, const Network &n);

// 0 found (row filled), 1 none, -1 failure.
int net_get(sqlite3 *db, const Network &n, NetRow *row);

// Whether live allow / deny networks cover an address. A database without
// the network tables has none. 0, or -1 with ERR_DB_ACCESS.
struct Coverage {
    bool allow = false;
    bool deny = false;
};
int net_coverage(sqlite3 *db, const Bytes &address, Coverage *out);

// When a hand edit left the coverage stale, recomputes it whole in a
// transaction of its own (BEGIN IMMEDIATE): call it outside any
// transaction. Every library writer runs it after its commit
// (db/snapshot.h); readers of the spans (calls/coverage.h) before reading.
// False with ERR_OPERATION_FAILED.
bool recompute_if_stale(sqlite3 *db);

// The live rows whose networks hold the address, longest prefix first (for
// naming the entry that decides). False on failure.
bool net_rows_covering(sqlite3 *db, const Bytes &address, std::vector<NetRow> *rows);

// Whether a live allow network covers an address in present form; a failed
// lookup answers no.
inline bool allowed_by_network(sqlite3 *db, const char *present)
{
    Bytes a{};
    Coverage c;
    return parse_address(present, &a) && net_coverage(db, a, &c) == 0 && c.allow;
}

} // namespace vexo::net

#endif
