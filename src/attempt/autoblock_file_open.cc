// Opening a record file with its lock.
//
// Lock rules of every record file (the attempt file, the legacy deny file and
// any file walked through the record interface): writers hold flock LOCK_EX,
// readers LOCK_SH, always with LOCK_NB. Nobody blocks inside flock: the wait
// is the polling loop below, the pauses of a LockWait (record_file.h), so a
// lock released by its holder is taken again almost at once, while the whole
// wait stays inside its bound (about 30 s for the exported open, about 1 s
// where the library must not stall). A file held by a stuck process, or by a
// local user who keeps a lock on the world-writable attempt file, therefore
// costs a caller the bound and never hangs it.
//
// A flock belongs to the open file description: the descriptor carries
// O_CLOEXEC so that a child the host daemon execs meanwhile cannot inherit,
// and keep, the lock. Every open is O_NONBLOCK and checked with fstat: a
// FIFO, device, directory or socket planted at a record file's path fails at
// once with ERR_STAT_FAILED instead of blocking the caller in open or write.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attempt/record_file.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace {

constexpr mode_t kCreateMode = 0666;

bool may_create(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A created record file must be 0666 exactly, whatever the caller's umask,
// since unprivileged processes read and clear it. The umask is process-wide,
// so it is cleared only for the open call itself, never across the pauses:
// other threads of the host keep creating files with their own umask.
int open_once(const char *path, int flags)
{
    if (!may_create(flags))
        return ::open(path, flags, kCreateMode);
    vexo::UmaskGuard open_with_exact_mode(0);
    return ::open(path, flags, kCreateMode);
}

// Not a regular file: fails at once, with errno telling why.
int not_regular(const char *path, int error)
{
    errno = error;
    VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", path, errno);
    VEXO_SET_ERROR(ERR_STAT_FAILED);
    return -1;
}

// An open refused for the kind of file at the path (a directory opened for
// writing, a socket, a FIFO without reader opened for writing only).
bool refused_for_kind(const char *path, int error)
{
    if (error != EISDIR && error != ENXIO && error != ENODEV && error != EOPNOTSUPP)
        return false;
    struct stat st;
    return ::lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

// The path still names the open file (same device and inode).
bool still_at_path(const char *path, int flags, const struct stat &open)
{
    struct stat now;
    const int at = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    return ::fstatat(AT_FDCWD, path, &now, at) == 0 && now.st_dev == open.st_dev && now.st_ino == open.st_ino;
}

int lock_retry_exceeded(const char *path)
{
    VEXO_LOG("%s:%d Open and lock [%s] failed exceeds try count for %d(%m)", path, errno);
    VEXO_SET_ERROR(ERR_LOCK_RETRY_EXCEEDED);
    return -1;
}

// One try at opening the file into fd: -1 after a failure that ends the wait
// (recorded), else 0, fd open or not (then errno tells why).
int try_open(const char *path, int flags, const vexo::OpenOptions &options, vexo::UniqueFd &fd)
{
    fd.reset(open_once(path, flags));
    if (fd.get() >= 0)
        return 0;
    if (errno == ENOENT) {
        VEXO_SET_ERROR(ERR_FILE_NOT_FOUND);
        return -1;
    }
    if (refused_for_kind(path, errno))
        return not_regular(path, errno);
    if (errno == ELOOP && options.links_fail_at_once)
        return lock_retry_exceeded(path);
    return 0;
}

enum class Try { Locked, Again, Failed };

// One try at the lock of the open fd. Locked: it is a regular file, still the
// one at its path when the lock was waited for, and st is its status under
// the lock. Again: errno tells why, fd is closed when the path names another
// file now. Failed: not a regular file (recorded).
Try try_lock(const char *path, int flags, int lock_operation, bool waited, vexo::UniqueFd &fd, struct stat &st)
{
    const bool locked = ::flock(fd.get(), lock_operation) == 0;
    const int refusal = errno;
    // Taken under the lock, so its size is the one to work on.
    if (::fstat(fd.get(), &st) != 0) {
        not_regular(path, errno);
        return Try::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        not_regular(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return Try::Failed;
    }
    if (locked && (!waited || still_at_path(path, flags, st)))
        return Try::Locked;
    if (locked)
        fd.reset(); // replaced meanwhile: open what the path names now
    errno = locked ? ESTALE : refusal;
    return Try::Again;
}

} // namespace

namespace vexo {

int open_record_file(const char *path, int flags, int lock_operation, const OpenOptions &options)
{
    flags |= O_CLOEXEC | O_NONBLOCK;
    LockWait wait(options.wait);
    struct stat own;
    struct stat &st = options.status != nullptr ? *options.status : own;
    // The descriptor is kept across the polls: reopening for every poll
    // would cost each waiter a path walk and slow the holder down. A file
    // that was waited for is checked to still be the one at its path.
    vexo::UniqueFd fd;
    for (;;) {
        if (fd.get() < 0 && try_open(path, flags, options, fd) < 0)
            return -1;
        if (fd.get() >= 0) {
            const Try step = try_lock(path, flags, lock_operation, wait.waited(), fd, st);
            if (step == Try::Locked)
                return fd.release();
            if (step == Try::Failed)
                return -1;
        }
        const int failure = errno;
        if (wait.spent()) {
            errno = failure;
            return lock_retry_exceeded(path);
        }
        wait.pause();
        errno = failure;
    }
}

} // namespace vexo

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFileOpen(const char *path, int openFlags, int lockOperation)
try {
    if (path == nullptr || openFlags < 0 || lockOperation < 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return vexo::open_record_file(path, openFlags, lockOperation, vexo::OpenOptions{});
}
VEXO_BOUNDARY_CATCH(-1)
