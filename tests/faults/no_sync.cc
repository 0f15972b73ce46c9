// Every fault point runs an operation to its end, and most commit: with the
// sandbox on a disk, their syncs cost most of this binary's time. The
// driver checks what is on file after each run, never what a power loss
// would leave, so here a sync only checks its descriptor (the interposed
// definitions win over the C library's, for SQLite too: the test binaries
// export their symbols).
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int no_sync(int fd)
{
    return ::fcntl(fd, F_GETFD) < 0 ? -1 : 0; // EBADF as the real call gives it
}

} // namespace

extern "C" {
int fsync(int fd) { return no_sync(fd); }
int fdatasync(int fd) { return no_sync(fd); }
}
