// Status, expire time and record time of one numeric address. The outputs
// are handed through to the row lookup, which writes them only on success.
#include "core/boundary.h"
#include "core/error.h"
#include "list/address_lookup.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPStatusDate(const char *address, int32_t *status,
                                                               int32_t *expireTime, int32_t *recordTime)
try {
    if (address == nullptr || status == nullptr || expireTime == nullptr || recordTime == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return vexo::look_up_address(address, [&](sqlite3 *db, const char *present) {
        return VEXOAutoBlockDbIPStatusDate(db, present, status, expireTime, recordTime);
    });
}
VEXO_BOUNDARY_CATCH(-1)
