// The shape of the one-address reads: the address in present form, the
// database opened as every operation opens it, then one question of the row.
#ifndef VEXO_LIST_ADDRESS_LOOKUP_H
#define VEXO_LIST_ADDRESS_LOOKUP_H

#include "db/statement.h"
#include "vexoautoblock.h"

namespace vexo {

// ask(db, present) gives the answer; -1 when the form or the open failed
// (each records its reason).
template <typename Ask> int look_up_address(const char *address, Ask ask)
{
    char present[46] = {};
    if (VEXOAutoBlockIPToPresentFormat(address, present, sizeof present) < 0)
        return -1;
    Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    return ask(db.get(), present);
}

} // namespace vexo

#endif
