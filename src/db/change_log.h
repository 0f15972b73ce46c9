// The change log of the lists, read by the fleet daemon and the packet filter.
//
// Triggers on AutoBlockIP and AutoBlockNet write one AutoBlockChange row in the transaction of
// every change that puts an entry on the deny list, changes a deny entry or
// takes one off (deleted, or replaced by an allow entry), and of every change
// of an allow entry (Deny 0, Removed 0: the packet filter subtracts allow
// entries; the fleet daemon skips these rows). Remote is set on
// the rows written by VEXOAutoBlockFleetApply, so the daemon does not publish
// again what it received. The log keeps the last 100000 rows; a reader that
// finds a gap before its next id reads the lists whole instead.
// AutoBlockFleetState holds the highest etcd revision applied. The parts of
// each deny entry (db/fleet_parts.h) are added with the change log.
#ifndef VEXO_DB_CHANGE_LOG_H
#define VEXO_DB_CHANGE_LOG_H

#include <sqlite3.h>

namespace vexo {

// Creates the change log, its triggers and the fleet state when missing
// (IF NOT EXISTS: a run cut short is completed by the next). Called before the
// caller's BEGIN, outside any transaction: a read inside a deferred transaction that comes
// before its first write would make a concurrent writer's lock upgrade fail
// at once with "database is locked" instead of waiting. When everything is
// there it costs one read of sqlite_master. False after recording the reason.
bool add_change_log(sqlite3 *db);

} // namespace vexo

#endif
