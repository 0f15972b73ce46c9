// The parts of each deny entry and the fleet apply's bookkeeping (see the
// header): tables, the triggers that keep the local parts, and the
// statements of the apply.
#include "db/fleet_parts.h"

#include "core/error.h"
#include "core/guards.h"
#include "db/entry_text.h"
#include "db/statement.h"

namespace vexo::fleet {
namespace {

// Evaluated when the trigger runs, so the triggers go by SQLite's clock, while the functions below
// take now from their caller. strftime returns text; the cast gives whole seconds to compare with
// ExpireTime.
#define VEXO_NOW "CAST(strftime('%s','now') AS INTEGER)"
// Used as the WHEN condition of the triggers that keep local parts and hold rows: a single row in
// the mark table switches them all off for the writes that follow in that transaction.
#define VEXO_LOCAL_WRITE "NOT EXISTS (SELECT 1 FROM AutoBlockFleetApplying)"
// The latest live remote part of an entry as one expiry (0: never).
#define VEXO_REMOTE_HOLD(entry)                                                                                      \
    "(SELECT CASE WHEN min(ExpireTime) = 0 THEN 0 ELSE max(ExpireTime) END FROM AutoBlockRemote WHERE Entry = " entry \
    " AND (ExpireTime = 0 OR ExpireTime > " VEXO_NOW "))"
// Whether a remote part lasts beyond expiry. Equal does not count: against 1000, parts of 900 and
// 1000 give false, while one of 1200 or 0 gives true. Given VEXO_NOW it asks whether a live part
// exists at all. An expiry of 0 must be ruled out before, as VEXO_IP_HOLD_WHEN does, because here
// 0 would compare as the earliest time rather than as never.
#define VEXO_OUTLASTS(entry, expiry)                                                                                 \
    "EXISTS (SELECT 1 FROM AutoBlockRemote WHERE Entry = " entry " AND (ExpireTime = 0 OR ExpireTime > " expiry "))"

// A local write of an address row: its local part.
#define VEXO_IP_LOCAL_BODY                                                                                           \
    "BEGIN DELETE FROM AutoBlockLocal WHERE Entry = NEW.IP AND NEW.Deny != 1;"                                     \
    "INSERT OR REPLACE INTO AutoBlockLocal SELECT NEW.IP, NEW.ExpireTime, NEW.RecordTime WHERE NEW.Deny = 1; END;"

// A local write that leaves an address row shorter than a remote part: the
// row lengthened to that part, under the apply mark, so the update is no
// local write. NEW is the row as written whichever trigger runs first, so
// the local part keeps the local expiry.
#define VEXO_IP_HOLD_WHEN                                                                                            \
    VEXO_LOCAL_WRITE " AND NEW.Deny = 1 AND NEW.ExpireTime != 0 AND " VEXO_OUTLASTS("NEW.IP", "NEW.ExpireTime")
// The mark keeps the inner UPDATE from firing the local and hold triggers again; without it the
// remote expiry would be stored as the local part. A local deny until 1000 with a live remote part
// until 1500 leaves the row at 1500 and the local part at 1000. The final DELETE makes the next
// write of the transaction count as local again.
#define VEXO_IP_HOLD_BODY                                                                                            \
    "BEGIN INSERT INTO AutoBlockFleetApplying VALUES(1);"                                                           \
    "UPDATE AutoBlockIP SET ExpireTime = " VEXO_REMOTE_HOLD("NEW.IP") " WHERE IP = NEW.IP;"                         \
    "DELETE FROM AutoBlockFleetApplying; END;"

// The two statements have opposite conditions, so one write does one of them: a deny row stores
// its local part, and a row turned into an allow entry loses it. A SELECT without FROM gives one
// row when its WHERE holds and none otherwise.
#define VEXO_NET_LOCAL_BODY                                                                                          \
    "BEGIN DELETE FROM AutoBlockLocal WHERE Entry = " VEXO_NET_ENTRY("NEW") " AND NEW.Deny != 1;"                  \
    "INSERT OR REPLACE INTO AutoBlockLocal SELECT " VEXO_NET_ENTRY("NEW")                                          \
    ", NEW.ExpireTime, NEW.RecordTime WHERE NEW.Deny = 1; END;"

// The last statement creates the object that add_fleet_parts checks for.
constexpr const char *kParts =
    "CREATE TABLE IF NOT EXISTS AutoBlockLocal(Entry TEXT PRIMARY KEY, ExpireTime INTEGER NOT NULL,"
    " RecordTime INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS AutoBlockRemote(Entry TEXT NOT NULL, Node TEXT NOT NULL,"
    " ExpireTime INTEGER NOT NULL, RecordTime INTEGER NOT NULL, PRIMARY KEY(Entry, Node)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS AutoBlockFleetApplying(Id INTEGER PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS AutoBlockFleetNode(Node TEXT PRIMARY KEY, Revision INTEGER NOT NULL,"
    " Applied INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS AutoBlockFleetApplied(Id INTEGER PRIMARY KEY, Revision INTEGER NOT NULL,"
    " Node TEXT NOT NULL, Entry TEXT NOT NULL, Result INTEGER NOT NULL, Remove INTEGER NOT NULL,"
    " Time INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockFleetApplied_bound AFTER INSERT ON AutoBlockFleetApplied"
    " BEGIN DELETE FROM AutoBlockFleetApplied WHERE Id <= NEW.Id - 200000; END;"
    // What was denied before the parts existed is local, unless the fleet
    // apply wrote it last.
    "CREATE TEMP TABLE IF NOT EXISTS fleet_written AS SELECT Entry FROM"
    " (SELECT Entry, Remote, max(Id) FROM AutoBlockChange GROUP BY Entry) WHERE Remote = 1;"
    "INSERT OR IGNORE INTO AutoBlockLocal SELECT IP, ExpireTime, RecordTime FROM AutoBlockIP"
    " WHERE Deny = 1 AND IP NOT IN (SELECT Entry FROM temp.fleet_written);"
    "INSERT OR IGNORE INTO AutoBlockLocal SELECT " VEXO_NET_ENTRY("AutoBlockNet") ", ExpireTime, RecordTime"
    " FROM AutoBlockNet WHERE Deny = 1 AND " VEXO_NET_ENTRY("AutoBlockNet") " NOT IN"
    " (SELECT Entry FROM temp.fleet_written);"
    "DROP TABLE temp.fleet_written;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_local_insert AFTER INSERT ON AutoBlockNet WHEN " VEXO_LOCAL_WRITE " "
    VEXO_NET_LOCAL_BODY
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_local_update AFTER UPDATE ON AutoBlockNet WHEN " VEXO_LOCAL_WRITE " "
    VEXO_NET_LOCAL_BODY
    "CREATE TRIGGER IF NOT EXISTS AutoBlockNet_local_delete AFTER DELETE ON AutoBlockNet WHEN " VEXO_LOCAL_WRITE
    " BEGIN DELETE FROM AutoBlockLocal WHERE Entry = " VEXO_NET_ENTRY("OLD") "; END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_local_insert AFTER INSERT ON AutoBlockIP WHEN " VEXO_LOCAL_WRITE " "
    VEXO_IP_LOCAL_BODY
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_local_update AFTER UPDATE ON AutoBlockIP WHEN " VEXO_LOCAL_WRITE " "
    VEXO_IP_LOCAL_BODY
    // A deleted row (deny, or an allow entry) that live remote parts hold
    // comes back as their deny row.
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_local_delete AFTER DELETE ON AutoBlockIP WHEN " VEXO_LOCAL_WRITE
    " BEGIN DELETE FROM AutoBlockLocal WHERE Entry = OLD.IP;"
    "INSERT INTO AutoBlockFleetApplying SELECT 1 WHERE " VEXO_OUTLASTS("OLD.IP", VEXO_NOW) ";"
    "INSERT INTO AutoBlockIP(IP, RecordTime, ExpireTime, Deny, IPStd) SELECT OLD.IP, min(RecordTime), "
    VEXO_REMOTE_HOLD("OLD.IP") ", 1, OLD.IPStd FROM AutoBlockRemote WHERE Entry = OLD.IP"
    " AND EXISTS (SELECT 1 FROM AutoBlockFleetApplying) HAVING count(*) > 0;"
    "DELETE FROM AutoBlockFleetApplying; END;"
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_remote_hold_insert AFTER INSERT ON AutoBlockIP WHEN " VEXO_IP_HOLD_WHEN
    " " VEXO_IP_HOLD_BODY
    "CREATE TRIGGER IF NOT EXISTS AutoBlockIP_remote_hold_update AFTER UPDATE ON AutoBlockIP WHEN " VEXO_IP_HOLD_WHEN
    " " VEXO_IP_HOLD_BODY;

// The parts are created in one transaction and this trigger comes last, so its presence stands for
// the whole set. A statement added to kParts after it needs this name changed too, or databases
// that already have the trigger will not get the addition.
constexpr const char *kPresent =
    "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'AutoBlockIP_remote_hold_update'";

// Binds values to the parameters in argument order. The functions below that write through it get
// the log line and the recorded error from here and need only pass the result on.
template <typename... Values> bool run(sqlite3 *db, const char *sql, const Values &...values)
{
    if (run_with(db, sql, values...))
        return true;
    VEXO_LOG("%s:%d fleet parts: %s.\n", sqlite3_errmsg(db));
    VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    return false;
}

// A query of one row (expiry, record time) into out: 1 row, 0 none, -1 failure.
int read_part(sqlite3 *db, const char *sql, const std::string &entry, int64_t now, Part *out)
{
    Statement st;
    // The callers' SQL must take the entry as ?1 and the time as ?2. On a result of 0 or -1, out
    // is left as it was.
    if (!prepare_with(db, sql, &st, entry.c_str(), now)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    int rc = sqlite3_step(st.get());
    // A plain query without a match ends at once, but the aggregate query of remote_hold gives one
    // row even then, with NULL as its expiry. Both mean no live part.
    if (rc == SQLITE_DONE || (rc == SQLITE_ROW && sqlite3_column_type(st.get(), 0) == SQLITE_NULL))
        return 0;
    if (rc != SQLITE_ROW) {
        VEXO_LOG("%s:%d fleet parts: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    out->expireTime = sqlite3_column_int64(st.get(), 0);
    out->recordTime = sqlite3_column_int64(st.get(), 1);
    return 1;
}

} // namespace

// The first run also fills AutoBlockLocal from the existing deny rows, which reads the change log
// table, so that must exist already. The log row with the highest Id decides for each entry: with
// Id 4 marked Remote and Id 9 not, the entry was last written locally and gets a local part; the
// other way round it gets none.
bool add_fleet_parts(sqlite3 *db)
{
    std::optional<int64_t> present = query_int64(db, kPresent);
    if (present)
        return true;
    // No row, or a failed read: the creation tells which.
    bool ok = run_sql(db, "BEGIN IMMEDIATE");
    // BEGIN IMMEDIATE takes the write lock up front, so two processes that both found the trigger
    // missing create the parts one after the other, and IF NOT EXISTS lets the second pass. A
    // failed COMMIT is rolled back like a failed creation. The message is logged before the
    // ROLLBACK, which would replace it.
    if (ok && !(run_sql(db, kParts) && run_sql(db, "COMMIT"))) {
        VEXO_LOG("%s:%d fleet parts: %s.\n", sqlite3_errmsg(db));
        run_sql(db, "ROLLBACK");
        ok = false;
    } else if (!ok) {
        // BEGIN itself failed, so there is no transaction of this function to roll back.
        VEXO_LOG("%s:%d fleet parts: %s.\n", sqlite3_errmsg(db));
    }
    if (!ok)
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    return ok;
}

// Marking twice is harmless, as the second insert is ignored. end_apply must run before the
// commit: a mark that was committed would stop the triggers for every later writer of the
// database.
bool begin_apply(sqlite3 *db) { return run(db, "INSERT OR IGNORE INTO AutoBlockFleetApplying VALUES(1)"); }
bool end_apply(sqlite3 *db) { return run(db, "DELETE FROM AutoBlockFleetApplying"); }

// A part ends at its expiry second: one with ExpireTime 1000 is found at 999 and no longer at
// 1000, whether or not release_expired_parts has deleted it yet.
int local_part(sqlite3 *db, const std::string &entry, int64_t now, Part *out)
{
    return read_part(db,
                     "SELECT ExpireTime, RecordTime FROM AutoBlockLocal WHERE Entry = ?1 AND "
                     "(ExpireTime = 0 OR ExpireTime > ?2)",
                     entry, now, out);
}

// Expired parts count for neither value. At 2000, parts (expiry 1000, recorded 50) and (3000,
// recorded 70) give 3000 and 70; a third part (0, recorded 60) turns that into 0 and 60. The test
// of min for 0 is needed because max alone would rank never below any real time.
int remote_hold(sqlite3 *db, const std::string &entry, int64_t now, Part *out)
{
    return read_part(db,
                     "SELECT CASE WHEN min(ExpireTime) = 0 THEN 0 ELSE max(ExpireTime) END, min(RecordTime) "
                     "FROM AutoBlockRemote WHERE Entry = ?1 AND (ExpireTime = 0 OR ExpireTime > ?2)",
                     entry, now, out);
}

// Replaces the node's part whatever its expiry, so unlike renew_remote it can also shorten it. No
// trigger here watches AutoBlockRemote: the caller has to bring the AutoBlockIP or AutoBlockNet
// row in line itself.
bool put_remote(sqlite3 *db, const std::string &entry, const std::string &node, const Part &part)
{
    return run(db, "INSERT OR REPLACE INTO AutoBlockRemote(Entry, Node, ExpireTime, RecordTime) VALUES(?, ?, ?, ?)",
               entry.c_str(), node.c_str(), part.expireTime, part.recordTime);
}

// With a part until 1000, a renewal to 800 changes nothing, while 1500 or 0 (never) is taken; a
// part that never expires stays so. When the node has no part, none is created and *changed is
// false. After a failure *changed is not set.
bool renew_remote(sqlite3 *db, const std::string &entry, const std::string &node, int64_t expireTime, bool *changed)
{
    if (!run(db,
             "UPDATE AutoBlockRemote SET ExpireTime = ?3 WHERE Entry = ?1 AND Node = ?2 AND ExpireTime != 0 AND "
             "(?3 = 0 OR ExpireTime < ?3)",
             entry.c_str(), node.c_str(), expireTime))
        return false;
    *changed = sqlite3_changes(db) > 0;
    return true;
}

// Deleting a part that does not exist succeeds as well. As with put_remote, the row that checks
// read is not touched.
bool delete_remote(sqlite3 *db, const std::string &entry, const std::string &node)
{
    return run(db, "DELETE FROM AutoBlockRemote WHERE Entry = ? AND Node = ?", entry.c_str(), node.c_str());
}

// The test for 0 spares parts that never expire, which would otherwise count as long past. A part
// expiring exactly at now goes too, matching the live test of local_part and remote_hold. The rows
// of the lists stay as they are.
bool release_expired_parts(sqlite3 *db, int64_t now)
{
    return run(db, "DELETE FROM AutoBlockRemote WHERE ExpireTime != 0 AND ExpireTime <= ?", now) &&
           run(db, "DELETE FROM AutoBlockLocal WHERE ExpireTime != 0 AND ExpireTime <= ?", now);
}

// With rows 1, 2 and 3 of times 100, 200 and 300 and before at 250, the inner query finds Id 3, so
// 1 and 2 may go, except where their node still has a part of the entry. When no row is young
// enough to stop at, the largest 64-bit value takes the place of the Id and all rows are
// candidates.
bool forget_applied(sqlite3 *db, int64_t before)
{
    // Rows come in time order: the scan stops at the first one young enough.
    return run(db,
               "DELETE FROM AutoBlockFleetApplied WHERE Id < coalesce((SELECT Id FROM AutoBlockFleetApplied WHERE "
               "Time >= ?1 ORDER BY Id LIMIT 1), 9223372036854775807) AND NOT EXISTS (SELECT 1 FROM AutoBlockRemote "
               "r WHERE r.Entry = AutoBlockFleetApplied.Entry AND r.Node = AutoBlockFleetApplied.Node)",
               before);
}

// A node without a row gives 0, the same as a stored revision of 0; only a negative result is a
// failure, so callers must test for that before comparing revisions.
int64_t node_revision(sqlite3 *db, const std::string &node)
{
    Statement st;
    if (!prepare_with(db, "SELECT Revision FROM AutoBlockFleetNode WHERE Node = ?", &st, node.c_str())) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW)
        return sqlite3_column_int64(st.get(), 0);
    if (rc == SQLITE_DONE)
        return 0;
    VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    return -1;
}

// Recording revision 5 for a node at 7 leaves 7 but still adds one to Applied. The two inserts
// need the caller's transaction to stand or fall together: if the second fails, the first has
// already raised the revision.
bool record_applied(sqlite3 *db, const std::string &node, int64_t revision, const std::string &entry, int result,
                    bool remove, int64_t now)
{
    return run(db,
               "INSERT INTO AutoBlockFleetNode(Node, Revision, Applied) VALUES(?1, ?2, 1) ON CONFLICT(Node) DO "
               "UPDATE SET Revision = max(Revision, excluded.Revision), Applied = Applied + 1",
               node.c_str(), revision) &&
           run(db, "INSERT INTO AutoBlockFleetApplied(Revision, Node, Entry, Result, Remove, Time) VALUES(?, ?, ?, ?, ?, ?)",
               revision, node.c_str(), entry.c_str(), result, remove ? 1 : 0, now);
}

// The table holds a single row under Id 1, created by the first call and raised by later ones.
// add_fleet_parts does not create AutoBlockFleetState, so it must be there before.
bool raise_site_revision(sqlite3 *db, int64_t revision)
{
    return run(db,
               "INSERT INTO AutoBlockFleetState(Id, Revision) VALUES(1, ?1) ON CONFLICT(Id) DO UPDATE SET "
               "Revision = max(Revision, excluded.Revision)",
               revision);
}

} // namespace vexo::fleet
