// What a writing operation adds to a database that lacks it.
//
// The file's first schema (table AutoBlockIP and its two indexes) is all an
// older database has. Everything the library added since lives in steps,
// each in a file of its own beside this one, and each listed once in kSteps
// (schema_upgrade.cc). A step names the schema objects it creates; when any
// of them is missing, its add() runs inside a savepoint, so a step that fails
// is undone alone (a step is speed or bookkeeping, never a result).
//
// Who calls it: the open of a new database file, and the list operations
// that write an existing one (blocking an address, the bulk frame of
// src/list/bulk.h, the list page, which releases expired rows), right
// before their own transaction (after the open, before its BEGIN). The
// block of a network needs only the network tables and the change log and
// adds those itself (db/change_log.h). The missing steps get
// a transaction of their own, taken with BEGIN IMMEDIATE, so it waits for
// other writers like any writer does; the caller's transaction then holds no
// DDL, whose commit SQLite can report as failed after it is durable (on
// running out of memory), which would turn a stored row into a reported
// failure. A check never calls it: a check does not write. When everything is
// present the call costs one read of sqlite_master and takes no write lock.
//
// The change log (db/change_log.h) is no step: each list writer adds it
// when missing, outside any transaction, before its own BEGIN, and a failure
// there fails that writer, where a step's never does; a database that only
// an open has made has none until its first change.
// ensure_net_tables stays in the network writers as their fallback for a
// network step that could not run.
//
// Adding a step: write `bool add_<what>(sqlite3 *db)` and its object names in
// src/db/schema_<what>.cc, declare the step below and put it at the end of
// kSteps. add() must be safe to run again over what a former run or an
// outside writer left (CREATE ... IF NOT EXISTS, DROP ... IF EXISTS before a
// re-create), because it also runs when only part of its objects is there.
#ifndef VEXO_DB_SCHEMA_UPGRADE_H
#define VEXO_DB_SCHEMA_UPGRADE_H

#include <cstdint>
#include <span>
#include <sqlite3.h>

namespace vexo {

struct SchemaStep {
    const char *what;                     // named in the log line of a failed step
    std::span<const char *const> objects; // tables, indexes and triggers it creates
    bool (*add)(sqlite3 *db);             // creates them; false after a failed statement
};

// The steps, in the order they run.
extern const SchemaStep kListOrderIndexes; // schema_list_orders.cc: an index per list order
extern const SchemaStep kListCounts;       // schema_list_counts.cc: rows per list, kept by triggers
extern const SchemaStep kNetworkTables;    // schema_networks.cc: network entries, their coverage, block history
extern const SchemaStep kOrigins;          // schema_origins.cc: why each entry is there (db/entry_origin.h)
extern const SchemaStep kSnapshotLog;      // schema_snapshot_log.cc: change marks of the snapshot and the coverage

// Which steps are in place after an upgrade.
class SchemaState {
public:
    bool has(const SchemaStep &step) const noexcept;
    void set(const SchemaStep &step) noexcept;

private:
    uint32_t present_ = 0;
};

// Adds every missing step, outside any transaction of the caller. Never
// fails the caller: a step that cannot be added is logged and reported
// absent, and the caller goes on as on an older database.
SchemaState upgrade_schema(sqlite3 *db);

} // namespace vexo

#endif
