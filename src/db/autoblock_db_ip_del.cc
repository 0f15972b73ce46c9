// Deletes the row of one address (present form), whatever its list.
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPDel(sqlite3 *db, const char *ip)
try {
    if (db == nullptr || ip == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // %q doubles every single quote, so the address stays one string literal.
    if (!vexo::run_made_sql(db, sqlite3_mprintf("DELETE FROM AutoBlockIP WHERE IP == '%q';", ip), VEXO_HERE))
        return -1;
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
