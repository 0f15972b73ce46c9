// Whether the auto-block feature is switched on. The settings are read under
// the platform's configuration lock, so a writer of the settings file is
// never seen half way; the lock is released on every path that took it.
#include "core/boundary.h"
#include "core/error.h"
#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

// The configuration lock: shared, waiting up to 5 seconds; released with
// the unlock value.
constexpr int kConfLock = 0x805;
constexpr int kConfLockSeconds = 5;
constexpr int kConfUnlock = 0x800;

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIsEnabled(void)
try {
    if (VLIBCFileLock(kConfLock, kConfLockSeconds) < 0) {
        VEXO_LOG("%s:%d VLIBCFileLock() failed!! file=[%s], vexoerr=[0x%04X]", VEXO_CONF_PATH, VLIBCErrGet());
        return 0;
    }
    AutoBlockConf conf = {};
    int enabled = 0;
    if (VEXOAutoBlockConfGet(&conf) < 0)
        VEXO_LOG("%s:%d Fail to get auto block configuration from " VEXO_CONF_PATH ". vexoerr=[0x%04X]",
                 VLIBCErrGet());
    else
        enabled = conf.attempts != 0 || conf.attemptMinutes != 0 ? 1 : 0; // expireDays plays no part
    if (VLIBCFileUnlock(kConfUnlock) < 0)
        VEXO_LOG("%s:%d VLIBCFileUnlock() failed!! file=[%s], vexoerr=[0x%04X]", VEXO_CONF_PATH, VLIBCErrGet());
    return enabled;
}
VEXO_BOUNDARY_CATCH(0)
