// Deletes the row of one address (present form) only from the given list:
// 0 when a row went, 1 when the address had no row on that list.
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPDelType(sqlite3 *db, int deny, const char *ip)
try {
    if (db == nullptr || ip == nullptr || static_cast<unsigned>(deny) > 1) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // %q doubles every single quote, so the address stays one string literal.
    if (!vexo::run_made_sql(db, sqlite3_mprintf("DELETE FROM AutoBlockIP WHERE IP == '%q' AND Deny == %d;", ip, deny),
                            VEXO_HERE))
        return -1;
    return sqlite3_changes(db) == 0 ? 1 : 0;
}
VEXO_BOUNDARY_CATCH(-1)
