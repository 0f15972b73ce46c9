// What the administration commands read from the block database beside the
// exported list calls: whether the file can be used at all, the origins of
// entries, the entries per list and origin, and the history of blocks. Each
// call opens a connection of its own and closes it before it returns; none
// creates the file or writes to it. A database that does not exist yet has
// no entries, origins or blocks. Defined in src/db (admin_view.cc).
#ifndef VEXO_CALLS_ADMIN_VIEW_H
#define VEXO_CALLS_ADMIN_VIEW_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "calls/origin.h"

namespace vexo::admin {

// Whether the database can be used, and when not, why. Missing and Empty
// are usable: the next change gives the file its schema.
enum class DbState {
    Ok,
    Missing,      // not created yet
    Empty,        // an empty file
    NotRegular,   // not a regular file
    NoAccess,     // root cannot read or write it (detail: the system's reason)
    CannotOpen,   // SQLite cannot open it (detail: SQLite's message)
    Locked,       // another process held its lock past the library's busy timeout
    NotADatabase, // the file is no SQLite database
    TableMissing, // the table of the lists, AutoBlockIP, is missing
    Damaged,      // SQLite finds it damaged (detail: what it says)
    ReadOnly,     // it cannot be written
    Failed,       // any other failure (detail: SQLite's message)
};
struct DbHealth {
    DbState state = DbState::Ok;
    std::string detail;
    bool usable() const { return state == DbState::Ok || state == DbState::Missing || state == DbState::Empty; }
};

// Looks at the database as a writer would meet it: opens it, reads the
// lists' table and takes the write lock for a moment, waiting as long as the
// library does; with deep, SQLite's quick_check as well.
DbHealth database_health(bool deep);

// The origins of entries (addresses in present form, networks as
// origin_entry names them), in their order. False when they cannot be read.
bool origins_of(std::span<const std::string> entries, std::vector<EntryOrigin> &origins);

// Live entries (unexpired at now) by list and origin kind:
// [1][kind] deny, [0][kind] allow; addresses and networks apart.
struct EntryCounts {
    std::array<std::array<int64_t, 5>, 2> addresses{};
    std::array<std::array<int64_t, 5>, 2> networks{};
};
bool count_entries(int64_t now, EntryCounts &counts);

// Blocks (automatic and API blocks of addresses and networks) whose last
// block began at since or later; -1 when they cannot be counted.
int64_t blocks_since(int64_t since);

// Blocks of one entry (an address in present form or "ADDRESS/PREFIX")
// within the last 30 days; 0 when none or unreadable.
int recent_blocks(const std::string &entry);

} // namespace vexo::admin

#endif
