// Blocking a network after its addresses together reached the threshold:
// one network entry of the configured prefix, like an address block in all
// else (one transaction, an existing live deny entry kept as it is, event and
// notification only for a new block, sent after the database is closed).
#include <ctime>
#include <string>

#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/block_history.h"
#include "db/change_log.h"
#include "db/net_store.h"
#include "db/snapshot.h"
#include "db/transaction.h"
#include "list/block.h"
#include "net/net_settings.h"

namespace vexo {

int block_network(const net::Network &network, const char *trigger, const char *service)
{
    Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    if (VEXOAutoBlockDbIpStatus(db.get(), trigger) == AUTOBLOCK_STATUS_ALLOW ||
        net::allowed_by_network(db.get(), trigger))
        return 0;

    AutoBlockConf conf = {};
    if (!VEXO_READ_CONF(conf))
        return -1;
    const double growth = net::net_settings().expireGrowth;
    const int64_t now = std::time(nullptr);
    const std::string text = net::format_network(network);

    if (!add_change_log(db.get()))
        return -1;
    bool added = false;
    if (!VEXO_TRANSACTION(db.get(), [&] {
            net::NetRow existing;
            int found = -1;
            if (VEXOAutoBlockDBReleaseExpire(db.get()) != 0 ||
                !net::ensure_net_tables(db.get()) || !net::net_release_expired(db.get()) ||
                (found = net::net_get(db.get(), network, &existing)) < 0)
                return false;
            added = found == 1;
            if (!added)
                return true;
            net::NetRow row;
            row.net = network;
            row.recordTime = static_cast<int32_t>(now);
            row.deny = 1;
            return history_expiry(db.get(), text.c_str(), block_expiry(conf.expireDays), growth, now,
                                  &row.expireTime) &&
                   net::net_put(db.get(), row) && history_record(db.get(), text.c_str(), now, row.expireTime);
        }))
        return -1;
    refresh_snapshot(db.get());
    db.close();
    if (added)
        VEXO_NOTIFY_BLOCK(text.c_str(), &conf, service);
    return 0;
}

} // namespace vexo
