// The daemon's view of the local block database: the change log read by id,
// the local part of one entry and all of them (db/fleet_parts.h), the remote
// parts held, read by the library's internal calls (calls/change_log.h,
// calls/fleet_parts.h) on a connection of the daemon's own (read-write only
// so that it can roll back a hot journal); writes only ever go through the
// library.
//
// Waking: an inotify watch on the database file wakes the daemon at each
// commit of any process; PRAGMA data_version then tells whether another
// connection changed the database, and only then is the change log read.
#ifndef VEXO_SYNC_LOCAL_LISTS_H
#define VEXO_SYNC_LOCAL_LISTS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "calls/change_log.h"
#include "calls/fleet_parts.h"
#include "core/guards.h"
#include "sql.h"

namespace vexosync {

using LocalChange = vexo::ListChange;
using LocalEntry = vexo::ListEntry;

// The published name of a change log entry (networks are logged by bytes).
std::string key_entry(const std::string &logged);

class LocalLists {
public:
    // Creates the database through the library when missing, then opens it.
    std::string open(const char *path);
    int wake_fd() const { return inotify_.get(); }
    // Drains the wake descriptor; true when the database changed since the last call.
    bool changed();
    // Change log rows after id (at most limit). *gap: the log no longer holds
    // every row after id, so the caller must read the lists whole.
    bool changes_after(int64_t id, int limit, std::vector<LocalChange> &out, bool *gap);
    // Whether automatic blocks that an unprivileged report triggered are published.
    void publish_unprivileged(bool yes) { publishUnprivileged_ = yes; }
    // What this node publishes of each of entries (as logged, or as
    // published) at now: its live local part, none when it has none (out[i]
    // for entries[i]). False when the read failed.
    bool current(std::span<const std::string> entries, int64_t now, std::vector<std::optional<LocalEntry>> &out);
    // Every live local part this node publishes and the change log's last
    // id, read in one transaction.
    bool snapshot(int64_t now, std::vector<LocalEntry> &out, int64_t *lastId);
    // Every remote part held, a row at a time: each(node, entry as published).
    bool remote_parts(const std::function<bool(const std::string &node, const std::string &entry)> &each);
    // The changes the fleet apply applied, all nodes together.
    int64_t applied_count();
    // Local changes after the change log's id, to be published.
    int64_t changes_waiting(int64_t id);
    bool parts_per_node(std::vector<std::pair<std::string, int64_t>> &out);
    // The highest store revision the library recorded as applied.
    int64_t applied_revision();
    const char *error() const { return sqlite3_errmsg(db_.get()); }

private:
    void watch_file();
    bool publishUnprivileged_ = false;
    std::string path_;
    vexo::Connection db_;
    vexo::UniqueFd inotify_;
    int watch_ = -1;
    int64_t dataVersion_ = -1;
};

} // namespace vexosync

#endif
