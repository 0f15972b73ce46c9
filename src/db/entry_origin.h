// Why an entry is on a list: its origin (calls/origin.h), in the table
// AutoBlockOrigin of the block database, one row per entry.
//
//   AutoBlockOrigin(Entry TEXT PRIMARY KEY, Kind INTEGER NOT NULL,
//                   Service TEXT, Failures INTEGER, Uid INTEGER, Node TEXT,
//                   Prefix INTEGER, Counted INTEGER,
//                   Privileged INTEGER NOT NULL DEFAULT 1)
//
// Entry is named as the change log names it (db/change_log.h): an address in
// present form, or "net:HEX/PREFIX" for a network (origin_entry below). Every
// writer of the library writes the origin in the transaction that stores the
// entry, right after the entry itself: triggers delete the origin of every
// row that is inserted (a plain insert or a replace; an insert that is
// ignored keeps the row and so its origin) and of every row that is deleted,
// so an entry written by anything else (an older library, a hand edit)
// shows as unset rather than with a former entry's origin, and no origin
// outlives its entry.
//
// A database where the table could not be added (db/schema_upgrade.h) is
// written as before, without origins: they explain entries, they never
// decide one.
#ifndef VEXO_DB_ENTRY_ORIGIN_H
#define VEXO_DB_ENTRY_ORIGIN_H

#include <span>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

#include "calls/origin.h"
#include "calls/sqlite.h"

namespace vexo {

// Stores origin for entry, replacing any. Runs inside the caller's
// transaction. False after recording ERR_OPERATION_FAILED; true without
// writing on a database that has no origin table.
bool write_origin(sqlite3 *db, std::string_view entry, const EntryOrigin &origin);

// write_origin for many entries of one transaction with one prepared
// statement (a bulk write's).
class OriginWriter {
public:
    explicit OriginWriter(sqlite3 *db) noexcept : db_(db) {}
    bool write(std::string_view entry, const EntryOrigin &origin);

private:
    sqlite3 *db_;
    Statement stmt_;
    bool absent_ = false; // the database has no origin table
};

// Reads the origin of entry; kind Unset when none is stored (or there is no
// origin table). False, with origin untouched, when the read failed.
bool read_origin(sqlite3 *db, std::string_view entry, EntryOrigin &origin);

// The origins of many entries (a page of a list), in their order, with one
// statement. False, with origins untouched, when a read failed.
bool read_origins(sqlite3 *db, std::span<const std::string> entries, std::vector<EntryOrigin> &origins);

// The origin of a change made through the C API: manual, with the login uid
// of the calling process (none when it is unset).
EntryOrigin manual_origin();

} // namespace vexo

#endif
