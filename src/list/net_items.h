// The items of the network list operations: each one a network
// "ADDRESS/PREFIX" or a numeric address, checked all before anything is
// stored, so that a bad item leaves the database as it was.
#ifndef VEXO_LIST_NET_ITEMS_H
#define VEXO_LIST_NET_ITEMS_H

#include <string>
#include <vector>

#include "calls/cidr.h"
#include "db/net_store.h"
#include "list/bulk.h"
#include "platform/vexocore.h"

namespace vexo::net {

struct Item {
    bool network = false;
    Network net;          // network items
    std::string present;  // address items: the present form
    std::string standard; // and the standard form
};

// Parses every item; false with ERR_BAD_PARAMETERS (a NULL list or item, or
// with deny a network that covers loopback) or ERR_BAD_ADDRESS (an item that
// is neither) recorded with the caller's file and line.
bool parse_items(const VLIBCSzList *list, bool deny, std::vector<Item> *items, const char *file, int line);

// The frame of the network list writes: one bulk transaction
// (list/bulk.h) that also releases expired network entries, then
// store(db, item) for each item, stopping at the first false.
template <typename Store> int store_items(const char *file, int line, const std::vector<Item> &items, Store store)
{
    return bulk_transaction(file, line, Vacuum::No, [&](sqlite3 *db) {
        if (!ensure_net_tables(db) || !net_release_expired(db))
            return false;
        for (const Item &item : items)
            if (!store(db, item))
                return false;
        return true;
    });
}

} // namespace vexo::net

#define VEXO_PARSE_ITEMS(list, deny, items) ::vexo::net::parse_items((list), (deny), (items), __FILE_NAME__, __LINE__)
#define VEXO_STORE_ITEMS(items, store) ::vexo::net::store_items(__FILE_NAME__, __LINE__, (items), (store))

#endif
