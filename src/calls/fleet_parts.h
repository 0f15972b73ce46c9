// The fleet daemon's reads of the parts of each deny entry (db/fleet_parts.h):
// what this node publishes (its live local parts), the remote parts held,
// the count of applied changes. On a connection the daemon opens itself
// (the reads never write); defined in src/db (fleet_parts_read.cc).
#ifndef VEXO_CALLS_FLEET_PARTS_H
#define VEXO_CALLS_FLEET_PARTS_H

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calls/change_log.h"

namespace vexo::fleet {

// The live local part of entry (as logged, or as published) at now, when
// this node publishes it: an automatic block only when a privileged report
// triggered it, unless unprivileged. None when there is none, or the read
// fails.
std::optional<ListEntry> local_entry(sqlite3 *db, std::string_view entry, int64_t now, bool unprivileged);

// Every live local part published as above, and the change log's last id
// (0 without one), read in one transaction. False when a read fails.
bool local_entries(sqlite3 *db, int64_t now, bool unprivileged, std::vector<ListEntry> &out, int64_t *last_id);

// Every remote part held, as (node, published entry). False when a read fails.
bool remote_parts(sqlite3 *db, std::vector<std::pair<std::string, std::string>> &out);

// The changes the node-aware apply applied, all nodes together.
int64_t applied_count(sqlite3 *db);

} // namespace vexo::fleet

#endif
