// Closes a handle from VEXOAutoBlockDBOpen. Every statement of the library is
// finalized before its call returns, so the close never finds one pending.
#include "core/boundary.h"
#include "vexoautoblock.h"

#include <sqlite3.h>

#include "db/file_guard.h"

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockDBClose(sqlite3 *db)
try {
    if (db != nullptr) {
        sqlite3_close(db);
        vexo::connection_closed();
    }
}
VEXO_BOUNDARY_CATCH()
