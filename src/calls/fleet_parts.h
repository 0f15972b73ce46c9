// The fleet daemon's reads of the parts of each deny entry (db/fleet_parts.h):
// what this node publishes (its live local parts), the remote parts held,
// the count of applied changes. On a connection the daemon opens itself
// (the reads never write); defined in src/db (fleet_parts_read.cc).
#ifndef VEXO_CALLS_FLEET_PARTS_H
#define VEXO_CALLS_FLEET_PARTS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calls/change_log.h"

namespace vexo::fleet {

// The live local parts of entries (each as logged, or as published) at now,
// when this node publishes them: an automatic block only when a privileged
// report triggered it, unless unprivileged. out[i] is entries[i]'s, none
// when it has none. Read in one transaction by one statement, prepared once.
// False when a read fails: out then tells nothing.
bool local_entries_of(sqlite3 *db, std::span<const std::string> entries, int64_t now, bool unprivileged,
                      std::vector<std::optional<ListEntry>> &out);

// Every live local part published as above, and the change log's last id
// (0 without one), read in one transaction. False when a read fails.
bool local_entries(sqlite3 *db, int64_t now, bool unprivileged, std::vector<ListEntry> &out, int64_t *last_id);

// Calls each(node, published entry) for every remote part held, a row at a
// time (a site may hold a million). False when a read fails or each
// returns false, which stops the read.
bool remote_parts(sqlite3 *db, const std::function<bool(const std::string &node, const std::string &entry)> &each);

// The changes the node-aware apply applied, all nodes together.
int64_t applied_count(sqlite3 *db);

// Change log rows after id that no fleet apply wrote: what the daemon has
// still to publish (0 when the read fails).
int64_t local_changes_after(sqlite3 *db, int64_t id);

// The remote parts held, counted per node. False when a read fails.
bool parts_per_node(sqlite3 *db, std::vector<std::pair<std::string, int64_t>> &out);

} // namespace vexo::fleet

#endif
