// Status of one address (present form) in the block database.
#include "core/boundary.h"
#include "core/error.h"
#include "db/ip_row.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDbIpStatus(sqlite3 *db, const char *ip)
try {
    if (db == nullptr || ip == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::IpRow row;
    if (!vexo::read_ip_row(db, ip, &row, VEXO_HERE))
        return -1;
    return row.status();
}
VEXO_BOUNDARY_CATCH(-1)
