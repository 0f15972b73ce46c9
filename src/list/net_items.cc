#include "list/net_items.h"

#include <cstring>

#include "vexoautoblock.h"

namespace vexo::net {

// Appends to items without clearing it, and an empty list succeeds with nothing added. On false
// the items before the bad one stay in the vector, so callers must not store them.
bool parse_items(const VLIBCSzList *list, bool deny, std::vector<Item> *items, const char *file, int line)
{
    if (list == nullptr) {
        VLIBCErrSetEx(ERR_BAD_PARAMETERS, file, line);
        return false;
    }
    for (int i = 0; i < list->count; i++) {
        const char *text = VLIBCSzListGet(list, i);
        if (text == nullptr) {
            VLIBCErrSetEx(ERR_BAD_PARAMETERS, file, line);
            return false;
        }
        Item item;
        if (std::strchr(text, '/') != nullptr) {
            if (parse_cidr(text, &item.net) != CidrError::None) {
                VLIBCErrSetEx(ERR_BAD_ADDRESS, file, line);
                return false;
            }
            // Loopback is never denied: a deny network over it would lock
            // out the appliance's own services.
            if (deny && covers_loopback(item.net)) {
                VLIBCErrSetEx(ERR_BAD_PARAMETERS, file, line);
                return false;
            }
            item.network = true;
        } else {
            char present[46] = {}, standard[46] = {};
            // Order matters: the second conversion reads the present form that the first has just
            // written.
            if (VEXOAutoBlockIPToPresentFormat(text, present, sizeof present) < 0 ||
                VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) < 0) {
                VLIBCErrSetEx(ERR_BAD_ADDRESS, file, line);
                return false;
            }
            item.present = present;
            item.standard = standard;
        }
        items->push_back(std::move(item));
    }
    return true;
}

} // namespace vexo::net
