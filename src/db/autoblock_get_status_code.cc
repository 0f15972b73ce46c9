// The one rule that turns a row's deny flag and expire time into a status.
// An expired row reads as absent; the release of expired rows uses the same
// condition, so a row reads the same before and after it is released.
#include <ctime>

#include "core/boundary.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int getStatusCode(int32_t deny, int32_t expireTime)
try {
    // Times are 32-bit throughout the library; compare with the clock cut the same way.
    if (expireTime != 0 && expireTime < static_cast<int32_t>(time(nullptr)))
        return AUTOBLOCK_STATUS_NONE;
    return deny != 0 ? AUTOBLOCK_STATUS_DENY : AUTOBLOCK_STATUS_ALLOW;
}
VEXO_BOUNDARY_CATCH(-1)
