// Upgrade step: what the lists snapshot (db/snapshot.h) and the network
// coverage (db/net_store.h) need to know who changed what, whoever writes.
//
// AutoBlockSnapshotLog: the IP of every row of AutoBlockIP that a
// transaction inserts, changes (its old and its new IP) or deletes, in
// commit order (AUTOINCREMENT: an Id is never handed out twice). The last
// 100000 rows are kept; a snapshot further behind is built anew.
//
// AutoBlockNetState, one row: Version counts every change of the coverage
// (AutoBlockNetSpan) that can change an answer, so the snapshot copies the
// spans again only when it moved. Stale is set by every such change of the
// network entries (AutoBlockNet) and of the coverage: the library's writers
// of networks recompute the coverage in the same transaction and clear it
// (db/net_store.h); after a hand edit (the sqlite3 shell) it stays set, the
// checks answer from the entries themselves, and the next library write of
// a network recomputes the coverage whole. Deleting a network or a span that
// has run out changes no answer, so the release of expired entries leaves
// both alone.
//
// REPLACE removes the row it displaces without firing delete triggers
// (unless recursive triggers are on), but that row had the IP of the new
// one, which the insert trigger logs.
#include "db/net_store.h"
#include "db/schema_upgrade.h"
#include "db/statement.h"

namespace vexo {

namespace {

constexpr const char *kObjects[] = {
    "AutoBlockSnapshotLog",
    "AutoBlockNetState",
    "autoblock_snapshot_insert",
    "autoblock_snapshot_update",
    "autoblock_snapshot_delete",
    "autoblock_snapshot_bound",
    "autoblock_net_stale_insert",
    "autoblock_net_stale_update",
    "autoblock_net_stale_delete",
    "autoblock_span_insert",
    "autoblock_span_update",
    "autoblock_span_delete",
};

#define VEXO_NOW "CAST(strftime('%s','now') AS INTEGER)"
// Whether an expiry (0 never) of an entry or a span kind still counts.
#define VEXO_LIVE(e) "(" e " = 0 OR " e " >= " VEXO_NOW ")"
#define VEXO_SPAN_LIVE(s)                                                                                            \
    "((" s ".AllowExpire IS NOT NULL AND " VEXO_LIVE(s ".AllowExpire") ") OR (" s ".DenyExpire IS NOT NULL AND "     \
    VEXO_LIVE(s ".DenyExpire") "))"
#define VEXO_STALE "UPDATE AutoBlockNetState SET Stale = 1;"
#define VEXO_SPAN_CHANGED "UPDATE AutoBlockNetState SET Stale = 1, Version = Version + 1;"

constexpr char kScript[] =
    "CREATE TABLE IF NOT EXISTS AutoBlockSnapshotLog(Id INTEGER PRIMARY KEY AUTOINCREMENT, IP);"
    "CREATE TABLE IF NOT EXISTS AutoBlockNetState(Id INTEGER PRIMARY KEY CHECK(Id = 1),"
    "Stale INTEGER NOT NULL, Version INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO AutoBlockNetState VALUES(1, 1, 0);"
    "DROP TRIGGER IF EXISTS autoblock_snapshot_insert;"
    "DROP TRIGGER IF EXISTS autoblock_snapshot_update;"
    "DROP TRIGGER IF EXISTS autoblock_snapshot_delete;"
    "DROP TRIGGER IF EXISTS autoblock_snapshot_bound;"
    "DROP TRIGGER IF EXISTS autoblock_net_stale_insert;"
    "DROP TRIGGER IF EXISTS autoblock_net_stale_update;"
    "DROP TRIGGER IF EXISTS autoblock_net_stale_delete;"
    "DROP TRIGGER IF EXISTS autoblock_span_insert;"
    "DROP TRIGGER IF EXISTS autoblock_span_update;"
    "DROP TRIGGER IF EXISTS autoblock_span_delete;"
    "CREATE TRIGGER autoblock_snapshot_insert AFTER INSERT ON AutoBlockIP BEGIN "
    "INSERT INTO AutoBlockSnapshotLog(IP) VALUES(NEW.IP); END;"
    "CREATE TRIGGER autoblock_snapshot_update AFTER UPDATE ON AutoBlockIP BEGIN "
    "INSERT INTO AutoBlockSnapshotLog(IP) VALUES(OLD.IP);"
    "INSERT INTO AutoBlockSnapshotLog(IP) SELECT NEW.IP WHERE NEW.IP IS NOT OLD.IP; END;"
    "CREATE TRIGGER autoblock_snapshot_delete AFTER DELETE ON AutoBlockIP BEGIN "
    "INSERT INTO AutoBlockSnapshotLog(IP) VALUES(OLD.IP); END;"
    "CREATE TRIGGER autoblock_snapshot_bound AFTER INSERT ON AutoBlockSnapshotLog BEGIN "
    "DELETE FROM AutoBlockSnapshotLog WHERE Id <= NEW.Id - 100000; END;"
    "CREATE TRIGGER autoblock_net_stale_insert AFTER INSERT ON AutoBlockNet BEGIN " VEXO_STALE " END;"
    "CREATE TRIGGER autoblock_net_stale_update AFTER UPDATE ON AutoBlockNet BEGIN " VEXO_STALE " END;"
    "CREATE TRIGGER autoblock_net_stale_delete AFTER DELETE ON AutoBlockNet WHEN " VEXO_LIVE("OLD.ExpireTime")
    " BEGIN " VEXO_STALE " END;"
    "CREATE TRIGGER autoblock_span_insert AFTER INSERT ON AutoBlockNetSpan BEGIN " VEXO_SPAN_CHANGED " END;"
    "CREATE TRIGGER autoblock_span_update AFTER UPDATE ON AutoBlockNetSpan BEGIN " VEXO_SPAN_CHANGED " END;"
    "CREATE TRIGGER autoblock_span_delete AFTER DELETE ON AutoBlockNetSpan WHEN " VEXO_SPAN_LIVE("OLD")
    " BEGIN " VEXO_SPAN_CHANGED " END;";

// The coverage was kept without the triggers until now: it is computed anew
// from the entries, which clears the mark the script set.
bool add_snapshot_log(sqlite3 *db)
{
    return net::ensure_net_tables(db) && run_sql(db, kScript) && net::net_rebuild_spans(db);
}

} // namespace

extern const SchemaStep kSnapshotLog = {"the change marks of the snapshot and the coverage", kObjects,
                                        add_snapshot_log};

} // namespace vexo
