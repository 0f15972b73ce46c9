// Status of one address (present form) in the block database.
#include <cstring>
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"

namespace {

constexpr std::string_view kSelect = "SELECT * FROM AutoBlockIP WHERE IP = @ip;";
static_assert(kSelect.size() == 41);

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDbIpStatus(sqlite3 *db, const char *ip)
try {
    if (db == nullptr || ip == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::Statement stmt;
    if (sqlite3_prepare_v2(db, kSelect.data(), static_cast<int>(kSelect.size()), stmt.out(), nullptr) != SQLITE_OK ||
        sqlite3_bind_text(stmt.get(), 1, ip, static_cast<int>(std::strlen(ip)), SQLITE_STATIC) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
    switch (sqlite3_step(stmt.get())) {
    case SQLITE_ROW: {
        auto expireTime = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 2));
        int deny = sqlite3_column_int(stmt.get(), 3);
        return getStatusCode(deny, expireTime);
    }
    case SQLITE_DONE:
        return AUTOBLOCK_STATUS_NONE;
    default:
        // Not "no row": the lookup itself failed (for example the database
        // stayed locked past the busy timeout). Reporting status 2 here would
        // let a denied address through.
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
}
VEXO_BOUNDARY_CATCH(-1)
