// The daemons' reads of the block database: the change log by id and the
// store revision last applied (what the fleet publishes:
// calls/fleet_parts.h). On a connection the daemon opens itself (the reads
// never write); defined in src/db (change_log_read.cc).
#ifndef VEXO_CALLS_CHANGE_LOG_H
#define VEXO_CALLS_CHANGE_LOG_H

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// One row of the change log.
struct ListChange {
    int64_t id;
    std::string entry; // as logged: address, or net:FIRST/PREFIX (hex, IPv6 space)
    bool removed;      // a deny entry left the list
    int64_t oldExpire; // its expiry
    int64_t time;      // when
    bool remote;       // written by the fleet apply call
    bool allowSide;    // only an allow entry changed (Deny 0, Removed 0): nothing to publish
};

// One entry as the fleet publishes it.
struct ListEntry {
    std::string entry; // present form, or network ADDRESS/PREFIX
    bool deny;
    int64_t expires;
    int64_t recorded;
};

// The published name of a logged entry: a logged network as ADDRESS/PREFIX,
// anything else as it is.
std::string published_entry(std::string_view logged);

// Change log rows after id (at most limit) into out. *gap: the log no longer
// holds every row after id (or the database is a new one), so the caller
// must read the lists whole. A database without a change log has no changes.
// False when a read fails.
bool changes_after(sqlite3 *db, int64_t id, int limit, std::vector<ListChange> &out, bool *gap);

// The highest store revision the fleet apply call recorded; 0 when none.
int64_t applied_revision(sqlite3 *db);

} // namespace vexo

#endif
