// The lists as one flat coverage of the address space, for a consumer that
// mirrors them elsewhere (the packet filter daemon), with the change log's
// last id and a digest of the lists; defined in src/db (coverage.cc). Reads
// only, on a connection the daemon opens itself; the change log's rows come
// through calls/change_log.h.
//
// A coverage span is a range of addresses that the same live entries cover
// throughout: the latest expiry of the allow entries and of the deny entries
// (addresses and networks alike) that hold every address of it: the
// network coverage the checks read, with the address rows laid over it. An
// address's decision is the one of its span: allowed when an allow expiry
// is there, else denied when a deny expiry is. Addresses are 16 bytes in
// IPv6 space (calls/cidr.h).
#ifndef VEXO_CALLS_COVERAGE_H
#define VEXO_CALLS_COVERAGE_H

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "calls/cidr.h"

namespace vexo::cover {

struct Span {
    net::Bytes start{}, end{};
    std::optional<int32_t> allow; // latest expiry of the live allow entries (0 never); none: no live one
    std::optional<int32_t> deny;  // the same for deny entries
};

// The spans of [lo, hi] live at now, in address order and cut to the range;
// stretches no live entry covers are left out. A database without the
// network tables has address rows only. False when a statement fails
// (sqlite3_errmsg says why).
bool read_coverage(sqlite3 *db, const net::Bytes &lo, const net::Bytes &hi, int64_t now, std::vector<Span> *out);

// Computes the network coverage anew when a hand edit of the network entries
// (the sqlite3 shell) left it stale (db/net_store.h), in a transaction of its
// own: call it before a read transaction, so read_coverage sees the entries
// as they are. False when that fails (sqlite3_errmsg says why).
bool refresh_coverage(sqlite3 *db);

// The change log's last id, 0 when it has none; nothing on failure.
std::optional<int64_t> last_change_id(sqlite3 *db);

// A digest of every list row and span: it differs after any change of the
// lists, logged or not (a hand edit of a table without triggers, a log
// emptied by hand). Nothing on failure.
std::optional<std::string> lists_digest(sqlite3 *db);

} // namespace vexo::cover

#endif
