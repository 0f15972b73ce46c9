// Adds or replaces the entries of a list of networks and addresses in one
// transaction: all of them or, after any failure, none. Each carries a
// manual origin (db/entry_origin.h).
#include <ctime>
#include <optional>

#include "core/boundary.h"
#include "core/error.h"
#include "db/entry_origin.h"
#include "list/net_items.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetListAdd(VLIBCSzList *list, int32_t expireTime, int deny)
try {
    std::vector<vexo::net::Item> items;
    if (!VEXO_PARSE_ITEMS(list, deny != 0, &items))
        return -1;
    const auto now = static_cast<int32_t>(std::time(nullptr));
    const vexo::EntryOrigin origin = vexo::manual_origin();
    // One statement for the whole list, finalized after the last item or
    // the first failure: the frame closes the database before it returns.
    std::optional<vexo::OriginWriter> origins;
    return VEXO_STORE_ITEMS(items, [&](sqlite3 *db, const vexo::net::Item &item) {
        if (!origins)
            origins.emplace(db);
        const bool stored =
            item.network ? vexo::net::net_put(db, {item.net, now, expireTime, deny != 0 ? 1 : 0}) &&
                               origins->write(vexo::origin_entry(item.net), origin)
                         : VEXOAutoBlockDBIPAdd(db, item.present.c_str(), item.standard.c_str(), now, expireTime,
                                                deny != 0 ? 1 : 0, 1) == 0 &&
                               origins->write(item.present, origin);
        if (!stored || &item == &items.back())
            origins.reset();
        return stored;
    });
}
VEXO_BOUNDARY_CATCH(-1)
