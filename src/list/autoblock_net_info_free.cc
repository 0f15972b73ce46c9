// Rows of a network list are one calloc'd array.
#include <cstdlib>

#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockNetInfoFree(AutoBlockNetInfo *list) { std::free(list); }
