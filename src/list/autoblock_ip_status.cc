// Status of one numeric address: a single lookup on its present form, no
// transaction, and the table left as it is (expired rows read as none).
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIpStatus(const char *address)
try {
    if (address == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    char present[46] = {};
    if (VEXOAutoBlockIPToPresentFormat(address, present, sizeof present) < 0)
        return -1;
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    return VEXOAutoBlockDbIpStatus(db.get(), present);
}
VEXO_BOUNDARY_CATCH(-1)
