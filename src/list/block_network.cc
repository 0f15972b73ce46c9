// Blocking a network after its addresses together reached the threshold:
// one network entry of the configured prefix, like an address block in all
// else (one transaction, an existing live deny entry kept as it is, event and
// notification only for a new block, sent after the database is closed).
#include <string>

#include "core/error.h"
#include "db/block_history.h"
#include "db/change_log.h"
#include "db/entry_origin.h"
#include "db/net_store.h"
#include "db/schema_upgrade.h"
#include "db/snapshot.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "list/block.h"
#include "net/net_settings.h"

namespace vexo {

namespace {

// The deny entry of network in one transaction, unless a live entry of it is
// there (*added false); the history and the origin are written only with a
// new entry.
bool store_network_block(sqlite3 *db, const net::Network &network, const std::string &text, const BlockTerms &terms,
                         const EntryOrigin &origin, bool *added)
{
    upgrade_schema(db);
    if (!add_change_log(db))
        return false;
    return VEXO_TRANSACTION(db, [&] {
        net::NetRow existing;
        int found = -1;
        if (VEXOAutoBlockDBReleaseExpire(db) != 0 || !net::ensure_net_tables(db) || !net::net_release_expired(db) ||
            (found = net::net_get(db, network, &existing)) < 0)
            return false;
        *added = found == 1;
        if (!*added)
            return true;
        net::NetRow row;
        row.net = network;
        row.recordTime = static_cast<int32_t>(terms.now);
        row.deny = 1;
        return grown_expiry(db, text.c_str(), terms, &row.expireTime) && net::net_put(db, row) &&
               history_record(db, text.c_str(), terms.now, row.expireTime) &&
               write_origin(db, origin_entry(network), origin);
    });
}

} // namespace

int block_network(const net::Network &network, const char *trigger, const char *service, const EntryOrigin &origin)
{
    Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    if (VEXOAutoBlockDbIpStatus(db.get(), trigger) == AUTOBLOCK_STATUS_ALLOW ||
        net::allowed_by_network(db.get(), trigger))
        return 0;

    BlockTerms terms;
    if (!VEXO_READ_BLOCK_TERMS(&terms))
        return -1;
    const std::string text = net::format_network(network);
    bool added = false;
    if (!store_network_block(db.get(), network, text, terms, origin, &added))
        return -1;
    refresh_snapshot(db.get());
    db.close();
    if (added)
        VEXO_NOTIFY_BLOCK(text.c_str(), &terms.conf, service);
    return 0;
}

} // namespace vexo
