// Moves the legacy deny file into the block database (not yet wired to the walker).
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockLegecyToDB(sqlite3 *db) { (void)db; }
