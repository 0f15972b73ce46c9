// Status of one numeric address: a single lookup on its present form, no
// transaction, and the table left as it is (expired rows read as none).
#include "core/boundary.h"
#include "core/error.h"
#include "list/address_lookup.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIpStatus(const char *address)
try {
    if (address == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return vexo::look_up_address(address, [](sqlite3 *db, const char *present) {
        return VEXOAutoBlockDbIpStatus(db, present);
    });
}
VEXO_BOUNDARY_CATCH(-1)
