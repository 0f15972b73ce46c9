// Record arrays of the older record interface: count pointers, each to a
// zeroed record of its own. The array does not know its length; the caller
// passes the same count to VEXOAutoBlockFree.
#include <cstdlib>

#include "core/boundary.h"
#include "core/error.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT AutoBlockEntry **VEXOAutoBlockAlloc(int32_t count)
try {
    if (count <= 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    auto *array = static_cast<AutoBlockEntry **>(std::calloc(static_cast<size_t>(count), sizeof(AutoBlockEntry *)));
    if (array == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return nullptr;
    }
    for (int32_t i = 0; i < count; i++) {
        array[i] = static_cast<AutoBlockEntry *>(std::calloc(1, sizeof(AutoBlockEntry)));
        if (array[i] == nullptr) {
            VEXO_SET_ERROR(ERR_NO_MEMORY);
            for (int32_t j = 0; j < i; j++)
                std::free(array[j]);
            std::free(array);
            return nullptr;
        }
    }
    return array;
}
VEXO_BOUNDARY_CATCH(nullptr)

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockFree(AutoBlockEntry **array, int32_t count)
try {
    if (array == nullptr || count <= 0)
        return;
    for (int32_t i = 0; i < count; i++)
        std::free(array[i]);
    std::free(array);
}
VEXO_BOUNDARY_CATCH()
