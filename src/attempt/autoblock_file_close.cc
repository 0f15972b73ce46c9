// Closing a record file from VEXOAutoBlockFileOpen: the lock is released
// explicitly first, then the descriptor is closed whatever the unlock said.
#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

#include "core/boundary.h"
#include "core/error.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockFileClose(int fd)
try {
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_UN) != 0)
        VEXO_LOG("%s:%d Fail to unlock autoblock file, errno=[%d/%m]", errno);
    ::close(fd);
}
VEXO_BOUNDARY_CATCH()
