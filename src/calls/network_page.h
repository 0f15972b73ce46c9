// One page of the deny or allow networks for the tool's list: the exported
// VEXOAutoBlockNetListGet with a match text, which keeps the networks whose
// text (ADDRESS/PREFIX) matches as an address matches the match text of
// VEXOAutoBlockIPListGet: % stands for any characters, _ for one, anywhere
// in the text, letters of either case. Defined in src/list
// (autoblock_net_list_get.cc).
#ifndef VEXO_CALLS_NETWORK_PAGE_H
#define VEXO_CALLS_NETWORK_PAGE_H

#include <cstdint>

#include "vexoautoblock.h"

namespace vexo::list {

// As VEXOAutoBlockNetListGet (the same codes and outputs), but the array is
// sized by the rows handed out, so any limit may stand for "all"; *total
// counts the matching live networks. A null or empty match keeps every
// network.
int network_page(uint32_t deny, const char *match, int32_t start, int32_t limit, AutoBlockNetInfo **list,
                 int32_t *count, int32_t *total);

} // namespace vexo::list

#endif
