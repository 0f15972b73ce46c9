// Deletes the entries of a list of networks and addresses in one
// transaction, then clears the failed attempts of the addresses among them
// (attempts are kept per address: a network's are those of its addresses,
// which stay).
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "list/net_items.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListDel(VLIBCSzList *list)
try {
    std::vector<vexo::net::Item> items;
    if (!VEXO_PARSE_ITEMS(list, false, &items))
        return -1;
    int rc = VEXO_STORE_ITEMS(items, [](sqlite3 *db, const vexo::net::Item &item) {
        return item.network ? vexo::net::net_delete(db, item.net) >= 0
                            : VEXOAutoBlockDBIPDel(db, item.present.c_str()) == 0;
    });
    vexo::Owned<VLIBCSzList, VLIBCSzListFree> addresses(VLIBCSzListAlloc(static_cast<int>(items.size()) + 1));
    if (addresses == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
    for (const vexo::net::Item &item : items) {
        if (item.network)
            continue;
        // The push may move the list.
        VLIBCSzList *raw = addresses.release();
        int pushed = VLIBCSzListPush(&raw, item.present.c_str());
        addresses.reset(raw);
        if (pushed < 0 || addresses == nullptr) {
            VEXO_SET_ERROR(ERR_NO_MEMORY);
            return -1;
        }
    }
    return vexo::reset_keeping_reason(addresses.get(), rc);
}
VEXO_BOUNDARY_CATCH(-1)
