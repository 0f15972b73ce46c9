// The items of the network list operations: each one a network
// "ADDRESS/PREFIX" or a numeric address, checked all before anything is
// stored, so that a bad item leaves the database as it was.
#ifndef VEXO_LIST_NET_ITEMS_H
#define VEXO_LIST_NET_ITEMS_H

#include <string>
#include <vector>

#include "net/cidr.h"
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

} // namespace vexo::net

#define VEXO_PARSE_ITEMS(list, deny, items) ::vexo::net::parse_items((list), (deny), (items), __FILE_NAME__, __LINE__)

#endif
