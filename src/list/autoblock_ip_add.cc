// Blocking one address: a deny row for the configured number of days, and for
// an address that was not listed before, the system event and the
// "AutoBlockAdd" notification.
//
// An address covered by an allow entry, its own row or a network, is never
// blocked. The status is read before the transaction, and what the schema
// lacks is added before it (db/schema_upgrade.h); the transaction covers the
// release of expired rows, the insert and the block history (a repeat
// offender's block lasts longer, db/block_history.h). The insert is
// insert-or-ignore, so two processes blocking the same address at once leave
// one row, and a row that is already there (deny, or allow that appeared
// meanwhile) stays as it was. The notification is sent after the database is closed (and the lists
// snapshot renewed, db/snapshot.h), so a slow notifier never holds the
// database lock.
#include <cstdint>
#include <cstring>
#include <sqlite3.h>

#include "addr/present_form.h"
#include "core/boundary.h"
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
#include "vexoautoblock.h"

namespace {

constexpr size_t kMaxAddressLength = 45;
constexpr size_t kFormSize = 46;

// The present and the standard form of address; false after recording why.
bool address_forms(const char *address, char (&present)[kFormSize], char (&standard)[kFormSize])
{
    if (address == nullptr || std::strlen(address) > kMaxAddressLength) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return false;
    }
    return VEXOAutoBlockIPToPresentFormat(address, present, sizeof present) >= 0 &&
           VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) >= 0;
}

// The deny row in one transaction. A repeat offender's block grows with
// each new one; the history and the origin are written only when this call
// stored the row.
bool store_block(sqlite3 *db, const char *present, const char *standard, const vexo::BlockTerms &terms,
                 const vexo::EntryOrigin &origin)
{
    vexo::upgrade_schema(db);
    if (!vexo::add_change_log(db))
        return false;
    return VEXO_TRANSACTION(db, [&] {
        int32_t expiry = 0;
        return VEXOAutoBlockDBReleaseExpire(db) == 0 && vexo::net::ensure_net_tables(db) &&
               vexo::grown_expiry(db, present, terms, &expiry) &&
               VEXOAutoBlockDBIPAdd(db, present, standard, static_cast<int32_t>(terms.now), expiry, 1, 0) == 0 &&
               (sqlite3_changes(db) == 0 ||
                (vexo::history_record(db, present, terms.now, expiry) && vexo::write_origin(db, present, origin)));
    });
}

} // namespace

namespace vexo {

int block_address(const char *address, const char *service, const EntryOrigin &origin)
{
    char present[kFormSize] = {};
    char standard[kFormSize] = {};
    if (!address_forms(address, present, standard))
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

    vexo::BlockTerms terms;
    if (!VEXO_READ_BLOCK_TERMS(&terms) || !store_block(db.get(), present, standard, terms, origin))
        return -1;
    vexo::refresh_snapshot(db.get());
    db.close();

    if (status == AUTOBLOCK_STATUS_NONE)
        VEXO_NOTIFY_BLOCK(present, &terms.conf, service);
    return 0;
}

} // namespace vexo

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPAddWithService(const char *address, const char *service)
try {
    // Called directly, the block is the caller's decision, not a count's.
    vexo::EntryOrigin origin = vexo::manual_origin();
    if (service != nullptr)
        origin.service = service;
    return vexo::block_address(address, service, origin);
}
VEXO_BOUNDARY_CATCH(-1)
