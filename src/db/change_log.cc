// The change log's tables and triggers, created by the first writing
// operation that finds them missing.
#include "db/change_log.h"

#include "core/error.h"
#include "db/entry_text.h"
#include "db/fleet_parts.h"
#include "db/net_store.h"
#include "db/statement.h"

namespace {

// The last statement names the object checked for (kPresent), so a database
// that has it has all the others.
constexpr const char *kChangeLog =
    "CREATE TABLE IF NOT EXISTS AutoBlockChange("
    "Id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "Entry TEXT NOT NULL,"                  // address (present form), or net:HEX/PREFIX
    "Deny INTEGER NOT NULL,"                // 1: on the deny list after the change
    "RecordTime INTEGER NOT NULL,"
    "ExpireTime INTEGER NOT NULL,"
    "Removed INTEGER NOT NULL,"             // 1: a deny entry left the list
    "OldExpireTime INTEGER NOT NULL,"       // the expiry of the entry that left
    "Time INTEGER NOT NULL,"                // when the change was made
    "Remote INTEGER NOT NULL DEFAULT 0);"   // 1: written by the fleet apply call
    "CREATE TABLE IF NOT EXISTS AutoBlockFleetState(Id INTEGER PRIMARY KEY CHECK(Id = 1),"
    "Revision INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockChange_bound AFTER INSERT ON AutoBlockChange "
    "BEGIN DELETE FROM AutoBlockChange WHERE Id <= NEW.Id - 100000; END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_log_insert AFTER INSERT ON AutoBlockIP WHEN NEW.Deny = 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(NEW.IP,1,NEW.RecordTime,NEW.ExpireTime,0,0,CAST(strftime('%s','now') AS INTEGER)); END;"
    // REPLACE deletes the old row without firing the delete trigger (unless
    // the connection enables recursive triggers), so an allow entry that
    // replaces a deny entry is seen before the insert. An INSERT OR IGNORE
    // that is ignored also passes here: the reader checks the list itself.
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_log_replace BEFORE INSERT ON AutoBlockIP WHEN NEW.Deny = 0 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "SELECT IP,0,RecordTime,ExpireTime,1,ExpireTime,CAST(strftime('%s','now') AS INTEGER) "
    "FROM AutoBlockIP WHERE IP = NEW.IP AND Deny = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_log_update AFTER UPDATE ON AutoBlockIP "
    "WHEN NEW.Deny = 1 OR OLD.Deny = 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(NEW.IP,NEW.Deny,NEW.RecordTime,NEW.ExpireTime,OLD.Deny = 1 AND NEW.Deny != 1,OLD.ExpireTime,"
    "CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_log_delete AFTER DELETE ON AutoBlockIP WHEN OLD.Deny = 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(OLD.IP,0,OLD.RecordTime,OLD.ExpireTime,1,OLD.ExpireTime,CAST(strftime('%s','now') AS INTEGER)); END;"
    // Networks are named by their first address (32 hex digits, IPv6 space)
    // and prefix (IPv6 space); the reader formats them.
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_log_insert AFTER INSERT ON AutoBlockNet WHEN NEW.Deny = 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(" VEXO_NET_ENTRY("NEW") ",1,NEW.RecordTime,NEW.ExpireTime,0,0,"
    "CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_log_replace BEFORE INSERT ON AutoBlockNet WHEN NEW.Deny = 0 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "SELECT " VEXO_NET_ENTRY("AutoBlockNet") ",0,RecordTime,ExpireTime,1,ExpireTime,"
    "CAST(strftime('%s','now') AS INTEGER) FROM AutoBlockNet WHERE First = NEW.First AND Last = NEW.Last "
    "AND Deny = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_log_update AFTER UPDATE ON AutoBlockNet "
    "WHEN NEW.Deny = 1 OR OLD.Deny = 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(" VEXO_NET_ENTRY("NEW") ",NEW.Deny,NEW.RecordTime,NEW.ExpireTime,"
    "OLD.Deny = 1 AND NEW.Deny != 1,OLD.ExpireTime,CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_log_delete AFTER DELETE ON AutoBlockNet WHEN OLD.Deny = 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(" VEXO_NET_ENTRY("OLD") ",0,OLD.RecordTime,OLD.ExpireTime,1,OLD.ExpireTime,"
    "CAST(strftime('%s','now') AS INTEGER)); END;"
    // Allow-side changes (Deny 0, Removed 0): the packet filter subtracts
    // allow entries, so it must see them; the fleet publishes none of them.
    // A REPLACE of one allow row by another passes the insert trigger alone.
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_log_allow_insert AFTER INSERT ON AutoBlockIP WHEN NEW.Deny != 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(NEW.IP,0,NEW.RecordTime,NEW.ExpireTime,0,0,CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_log_allow_update AFTER UPDATE ON AutoBlockIP "
    "WHEN NEW.Deny != 1 AND OLD.Deny != 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(NEW.IP,0,NEW.RecordTime,NEW.ExpireTime,0,OLD.ExpireTime,CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_log_allow_delete AFTER DELETE ON AutoBlockIP WHEN OLD.Deny != 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(OLD.IP,0,OLD.RecordTime,OLD.ExpireTime,0,OLD.ExpireTime,CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_log_allow_insert AFTER INSERT ON AutoBlockNet WHEN NEW.Deny != 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(" VEXO_NET_ENTRY("NEW") ",0,NEW.RecordTime,NEW.ExpireTime,0,0,"
    "CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_log_allow_update AFTER UPDATE ON AutoBlockNet "
    "WHEN NEW.Deny != 1 AND OLD.Deny != 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(" VEXO_NET_ENTRY("NEW") ",0,NEW.RecordTime,NEW.ExpireTime,0,OLD.ExpireTime,"
    "CAST(strftime('%s','now') AS INTEGER)); END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_log_allow_delete AFTER DELETE ON AutoBlockNet WHEN OLD.Deny != 1 "
    "BEGIN INSERT INTO AutoBlockChange(Entry,Deny,RecordTime,ExpireTime,Removed,OldExpireTime,Time) "
    "VALUES(" VEXO_NET_ENTRY("OLD") ",0,OLD.RecordTime,OLD.ExpireTime,0,OLD.ExpireTime,"
    "CAST(strftime('%s','now') AS INTEGER)); END;";

// The newest trigger of the change log and the last object of the parts:
// both there, nothing to add. A database made before either gets the rest of
// the script again, which its IF NOT EXISTS clauses make add only what is
// missing.
constexpr const char *kPresent = "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND "
                                 "name IN ('AutoBlockNet_log_allow_delete', 'AutoBlockIP_remote_hold_update')";

} // namespace

namespace vexo {

bool add_change_log(sqlite3 *db)
{
    const std::optional<int64_t> present = query_int64(db, kPresent);
    if (!present) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    if (*present == 2)
        return true;
    // The network tables come first: their triggers need them. The parts of
    // each entry start from the change log (db/fleet_parts.h).
    if (!net::ensure_net_tables(db) || sqlite3_exec(db, kChangeLog, nullptr, nullptr, nullptr) != SQLITE_OK) {
        VEXO_LOG("%s:%d change log: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    return fleet::add_fleet_parts(db);
}

} // namespace vexo
