// Deletes the row of one address (present form), whatever its list.
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPDel(sqlite3 *db, const char *ip)
try {
    if (db == nullptr || ip == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // %q doubles every single quote, so the address stays one string literal.
    vexo::SqlText sql(sqlite3_mprintf("DELETE FROM AutoBlockIP WHERE IP == '%q';", ip));
    if (sql.get() == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
    if (sqlite3_exec(db, sql.get(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
