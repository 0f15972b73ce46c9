// Arrays of list rows handed to callers of the list query. One zeroed block,
// so the caller releases it with a single call whatever was filled.
#include <cstdlib>

#include "core/boundary.h"
#include "core/error.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT AutoBlockIPInfo *VEXOAutoBlockIPInfoAlloc(int32_t count)
try {
    if (count <= 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // calloc checks count * size for overflow itself.
    auto *rows = static_cast<AutoBlockIPInfo *>(std::calloc(static_cast<size_t>(count), sizeof(AutoBlockIPInfo)));
    if (rows == nullptr)
        VEXO_SET_ERROR(ERR_NO_MEMORY);
    return rows;
}
VEXO_BOUNDARY_CATCH(nullptr)

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockIPInfoFree(AutoBlockIPInfo *list)
try {
    std::free(list);
}
VEXO_BOUNDARY_CATCH()
