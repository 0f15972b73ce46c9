// Rows of a network list are one calloc'd array.
#include <cstdlib>

#include "core/boundary.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockNetInfoFree(AutoBlockNetInfo *list)
try {
    std::free(list);
}
VEXO_BOUNDARY_CATCH()
