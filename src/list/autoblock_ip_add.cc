// Blocking one address: a deny row for the configured number of days, and for
// an address that was not listed before, the system event and the
// "AutoBlockAdd" notification.
//
// An address covered by an allow entry, its own row or a network, is never
// blocked. The status is read before the transaction, and what the schema
// lacks is added before it (db/schema_upgrade.h); the transaction covers the
// release of expired rows, the insert and the block history (a repeat
// offender's block lasts longer, db/block_history.h). The insert is insert-or-ignore, so
// two processes blocking the same address at once leave one row, and a row
// that is already there (deny, or allow that appeared meanwhile) stays as it
// was. The notification is sent after the database is closed (and the lists
// snapshot renewed, db/snapshot.h), so a slow notifier never holds the
// database lock.
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sqlite3.h>

#include "addr/present_form.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "core/settings.h"
#include "db/block_history.h"
#include "db/change_log.h"
#include "db/net_store.h"
#include "db/transaction.h"
#include "list/block.h"
#include "net/net_settings.h"
#include "db/schema_upgrade.h"
#include "db/snapshot.h"
#include "vexoautoblock.h"

namespace {

constexpr size_t kMaxAddressLength = 45;
constexpr size_t kFormSize = 46;

int block_address(const char *address, const char *service)
{
    char present[kFormSize] = {};
    char standard[kFormSize] = {};

    if (address == nullptr || std::strlen(address) > kMaxAddressLength) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VEXOAutoBlockIPToPresentFormat(address, present, sizeof present) < 0 ||
        VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) < 0)
        return -1;
    // The machine itself is never blocked, as an allowed address is not.
    if (vexo::is_loopback(present))
        return 0;

    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;

    int status = VEXOAutoBlockDbIpStatus(db.get(), present);
    if (status == AUTOBLOCK_STATUS_ALLOW || vexo::net::allowed_by_network(db.get(), present))
        return 0;

    AutoBlockConf conf = {};
    if (!VEXO_READ_CONF(conf))
        return -1;
    const double growth = vexo::net::net_settings().expireGrowth;
    const int64_t now = std::time(nullptr);

    vexo::upgrade_schema(db.get());
    if (!vexo::add_change_log(db.get()))
        return -1;
    // A repeat offender's block grows with each new one; the history is
    // written only when this call stored the row.
    if (!VEXO_TRANSACTION(db.get(), [&] {
            int32_t expiry = 0;
            return VEXOAutoBlockDBReleaseExpire(db.get()) == 0 && vexo::net::ensure_net_tables(db.get()) &&
                   vexo::history_expiry(db.get(), present, vexo::block_expiry(conf.expireDays), growth, now,
                                        &expiry) &&
                   VEXOAutoBlockDBIPAdd(db.get(), present, standard, static_cast<int32_t>(now), expiry, 1, 0) == 0 &&
                   (sqlite3_changes(db.get()) == 0 || vexo::history_record(db.get(), present, now, expiry));
        }))
        return -1;
    vexo::refresh_snapshot(db.get());
    db.close();

    if (status == AUTOBLOCK_STATUS_NONE)
        VEXO_NOTIFY_BLOCK(present, &conf, service);
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPAddWithService(const char *address, const char *service)
try {
    return block_address(address, service);
}
VEXO_BOUNDARY_CATCH(-1)
