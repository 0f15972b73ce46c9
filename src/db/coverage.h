// The lists as one flat coverage of the address space, and the change log
// read by id, for a consumer that mirrors the lists elsewhere (the packet
// filter daemon). Reads only: nothing here writes the database.
//
// A coverage span is a range of addresses that the same live entries cover
// throughout: the latest expiry of the allow entries and of the deny entries
// (addresses and networks alike) that hold every address of it. It is the
// network coverage of AutoBlockNetSpan (db/net_store.h) with the address
// rows laid over it, so an address's decision (decide/address_decision.h)
// is the one of its span: allowed when an allow expiry is there, else
// denied when a deny expiry is. Addresses are 16 bytes in IPv6 space
// (net/cidr.h).
#ifndef VEXO_DB_COVERAGE_H
#define VEXO_DB_COVERAGE_H

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

#include "net/cidr.h"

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

// The range of addresses a change log entry names: an address (present
// form) or a network (net:FIRST/PREFIX, 32 hex digits and the prefix in
// IPv6 space). False for any other text.
bool logged_range(std::string_view entry, net::Network *out);

struct LoggedChange {
    int64_t id;
    std::string entry;
};

// Change log rows after id, at most limit. *gap: the log no longer holds
// every row after id (dropped by its bound, or a new database), so the
// caller must read the lists whole. A database without a change log has no
// rows and no gap.
bool changes_after(sqlite3 *db, int64_t id, int limit, std::vector<LoggedChange> *out, bool *gap);

// The change log's last id, 0 when it has none; nothing on failure.
std::optional<int64_t> last_change_id(sqlite3 *db);

// A digest of every list row and span: it differs after any change of the
// lists, logged or not (a hand edit of a table without triggers, a log
// emptied by hand). Nothing on failure.
std::optional<std::string> lists_digest(sqlite3 *db);

} // namespace vexo::cover

#endif
