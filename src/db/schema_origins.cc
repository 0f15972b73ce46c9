// Upgrade step: the origin of each entry (db/entry_origin.h) and the
// triggers that take it away with its entry. An inserted row (plain or
// replacing) starts without one: its writer stores the new origin right
// after, in the same transaction.
#include "db/entry_text.h"
#include "db/net_store.h"
#include "db/schema_upgrade.h"
#include "db/statement.h"

namespace vexo {

namespace {

constexpr const char *kObjects[] = {
    "AutoBlockOrigin",
    "autoblock_origin_ip_insert",
    "autoblock_origin_ip_delete",
    "autoblock_origin_net_insert",
    "autoblock_origin_net_delete",
};

// A network is named as the change log names it (db/entry_text.h).
constexpr char kScript[] =
    "CREATE TABLE IF NOT EXISTS AutoBlockOrigin(Entry TEXT PRIMARY KEY, Kind INTEGER NOT NULL, Service TEXT,"
    " Failures INTEGER, Uid INTEGER, Node TEXT, Prefix INTEGER, Counted INTEGER,"
    " Privileged INTEGER NOT NULL DEFAULT 1);"
    "DROP TRIGGER IF EXISTS autoblock_origin_ip_insert;"
    "DROP TRIGGER IF EXISTS autoblock_origin_ip_delete;"
    "DROP TRIGGER IF EXISTS autoblock_origin_net_insert;"
    "DROP TRIGGER IF EXISTS autoblock_origin_net_delete;"
    "CREATE TRIGGER autoblock_origin_ip_insert AFTER INSERT ON AutoBlockIP BEGIN "
    "DELETE FROM AutoBlockOrigin WHERE Entry = NEW.IP; END;"
    "CREATE TRIGGER autoblock_origin_ip_delete AFTER DELETE ON AutoBlockIP BEGIN "
    "DELETE FROM AutoBlockOrigin WHERE Entry = OLD.IP; END;"
    "CREATE TRIGGER autoblock_origin_net_insert AFTER INSERT ON AutoBlockNet BEGIN "
    "DELETE FROM AutoBlockOrigin WHERE Entry = " VEXO_NET_ENTRY("NEW") "; END;"
    "CREATE TRIGGER autoblock_origin_net_delete AFTER DELETE ON AutoBlockNet BEGIN "
    "DELETE FROM AutoBlockOrigin WHERE Entry = " VEXO_NET_ENTRY("OLD") "; END;"
    // Origins of entries that left while the triggers were missing.
    "DELETE FROM AutoBlockOrigin WHERE Entry NOT IN (SELECT IP FROM AutoBlockIP) AND Entry NOT IN "
    "(SELECT " VEXO_NET_ENTRY("AutoBlockNet") " FROM AutoBlockNet);";

// The network triggers need the network tables, whose step may have failed.
bool add_origins(sqlite3 *db) { return net::ensure_net_tables(db) && run_sql(db, kScript); }

} // namespace

extern const SchemaStep kOrigins = {"the entry origins", kObjects, add_origins};

} // namespace vexo
