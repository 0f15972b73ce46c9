// Clearing the failed attempts of every address of a list, in list order. The
// count is read again before each item; single failures are not reported.
#include "core/boundary.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT void resetFailLogin(VLIBCSzList *list)
try {
    for (int i = 0; list != nullptr && i < list->count; i++)
        VEXOAutoBlockFailLoginReset(VLIBCSzListGet(list, i));
}
VEXO_BOUNDARY_CATCH()
