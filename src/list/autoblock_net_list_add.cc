// Adds or replaces the entries of a list of networks and addresses in one
// transaction: all of them or, after any failure, none.
#include <ctime>

#include "core/boundary.h"
#include "core/error.h"
#include "db/net_store.h"
#include "list/bulk.h"
#include "list/net_items.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListAdd(VLIBCSzList *list, int32_t expireTime, int deny)
try {
    std::vector<vexo::net::Item> items;
    if (!VEXO_PARSE_ITEMS(list, deny != 0, &items))
        return -1;
    const auto now = static_cast<int32_t>(std::time(nullptr));
    return VEXO_BULK_TRANSACTION(vexo::Vacuum::No, [&](sqlite3 *db) {
        if (!vexo::net::ensure_net_tables(db) || !vexo::net::net_release_expired(db))
            return false;
        for (const vexo::net::Item &item : items) {
            bool ok = item.network ? vexo::net::net_put(db, {item.net, now, expireTime, deny != 0 ? 1 : 0})
                                   : VEXOAutoBlockDBIPAdd(db, item.present.c_str(), item.standard.c_str(), now,
                                                          expireTime, deny != 0 ? 1 : 0, 1) == 0;
            if (!ok)
                return false;
        }
        return true;
    });
}
VEXO_BOUNDARY_CATCH(-1)
