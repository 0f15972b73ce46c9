// Status, expire time and record time of one address (present form).
#include "core/boundary.h"
#include "core/error.h"
#include "db/ip_row.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDbIPStatusDate(sqlite3 *db, const char *ip, int32_t *status,
                                                                 int32_t *expireTime, int32_t *recordTime)
try {
    // All three outputs are required, even from a caller that wants only one.
    if (db == nullptr || ip == nullptr || status == nullptr || expireTime == nullptr || recordTime == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Read into a local row first, so the caller's outputs stay untouched when the read fails.
    vexo::IpRow row;
    if (!vexo::read_ip_row(db, ip, &row, VEXO_HERE))
        return -1;
    *status = row.status();
    *expireTime = row.expireTime;
    *recordTime = row.recordTime;
    // 0 means only that the read succeeded; the address's status is in *status.
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
