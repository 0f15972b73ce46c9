// Opening a record file with its lock.
//
// Lock rules of every record file (the attempt file, the legacy deny file and
// any file walked through the record interface): writers hold flock LOCK_EX,
// readers LOCK_SH, always with LOCK_NB. Nobody blocks inside flock; waiting is
// the retry loop below, 30 tries one second apart, so a file held by a stuck
// process costs a caller about 30 seconds and never hangs it. A flock belongs
// to the open file description: the descriptor carries O_CLOEXEC so that a
// child the host daemon execs meanwhile cannot inherit, and keep, the lock.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace {

constexpr int kTries = 30;
constexpr mode_t kCreateMode = 0666;

bool may_create(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A created record file must be 0666 exactly, whatever the caller's umask,
// since unprivileged processes read and clear it. The umask is process-wide,
// so it is cleared only for the open call itself, never across the sleeps:
// other threads of the host keep creating files with their own umask.
int open_once(const char *path, int flags)
{
    if (!may_create(flags))
        return ::open(path, flags, kCreateMode);
    vexo::UmaskGuard open_with_exact_mode(0);
    return ::open(path, flags, kCreateMode);
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFileOpen(const char *path, int openFlags, int lockOperation)
try {
    if (path == nullptr || openFlags < 0 || lockOperation < 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int flags = openFlags | O_CLOEXEC;
    for (int attempt = 1;; attempt++) {
        vexo::UniqueFd fd(open_once(path, flags));
        if (fd.get() < 0 && errno == ENOENT) {
            VEXO_SET_ERROR(ERR_FILE_NOT_FOUND);
            return -1;
        }
        if (fd.get() >= 0) {
            if (::flock(fd.get(), lockOperation) == 0)
                return fd.release();
            fd.reset(); // keeps errno of the refused lock
        }
        const int failure = errno;
        ::sleep(1);
        errno = failure;
        if (attempt == kTries) {
            VEXO_LOG("%s:%d Open and lock [%s] failed exceeds try count for %d(%m)", path, errno);
            VEXO_SET_ERROR(ERR_LOCK_RETRY_EXCEEDED);
            return -1;
        }
    }
}
VEXO_BOUNDARY_CATCH(-1)
