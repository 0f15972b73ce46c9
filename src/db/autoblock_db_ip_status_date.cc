// Status, expire time and record time of one address (present form).
#include <cstring>
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"

namespace {

constexpr std::string_view kSelect = "SELECT * FROM AutoBlockIP WHERE IP = @ip;";
static_assert(kSelect.size() == 41);

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDbIPStatusDate(sqlite3 *db, const char *ip, int32_t *status,
                                                                 int32_t *expireTime, int32_t *recordTime)
try {
    if (db == nullptr || ip == nullptr || status == nullptr || expireTime == nullptr || recordTime == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int32_t foundStatus = AUTOBLOCK_STATUS_NONE;
    int32_t foundExpire = 0;
    int32_t foundRecord = 0;
    {
        vexo::Statement stmt;
        if (sqlite3_prepare_v2(db, kSelect.data(), static_cast<int>(kSelect.size()), stmt.out(), nullptr) !=
                SQLITE_OK ||
            sqlite3_bind_text(stmt.get(), 1, ip, static_cast<int>(std::strlen(ip)), SQLITE_STATIC) != SQLITE_OK) {
            VEXO_SET_ERROR(ERR_DB_ACCESS);
            return -1;
        }
        switch (sqlite3_step(stmt.get())) {
        case SQLITE_ROW:
            foundRecord = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 1));
            foundExpire = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 2));
            foundStatus = getStatusCode(sqlite3_column_int(stmt.get(), 3), foundExpire);
            break;
        case SQLITE_DONE:
            break;
        default:
            // A failed step is a failed lookup, not an address without a row.
            VEXO_SET_ERROR(ERR_DB_ACCESS);
            return -1;
        }
    }
    *status = foundStatus;
    *expireTime = foundExpire;
    *recordTime = foundRecord;
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
