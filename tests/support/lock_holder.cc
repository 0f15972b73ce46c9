/*
 * Forks a child that opens a file, takes a flock on it and reports through one pipe whether it
 * succeeded, while the constructor waits for that answer. A second pipe serves an open-ended hold:
 * the child blocks on it until release() closes the parent's end. release() then waits for the
 * child to exit, and the destructor calls it too.
 */
#include "support/lock_holder.h"

#include "support/sandbox.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vexotest {

LockHolder::LockHolder(const std::string &file, int operation, std::chrono::milliseconds hold, bool as_nobody)
{
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) < 0)
        return;
    if (::pipe2(release, O_CLOEXEC) < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The user is changed last, because without root the process could no longer change its
        // groups.
        if (as_nobody && (::setgroups(0, nullptr) < 0 || ::setresgid(kNobody, kNobody, kNobody) < 0 ||
                          ::setresuid(kNobody, kNobody, kNobody) < 0))
            ::_exit(1);
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        char ok = fd >= 0 && ::flock(fd, operation) == 0 ? 1 : 0;
        if (::write(ready[1], &ok, 1) != 1 || ok == 0)
            ::_exit(1);
        if (hold.count() > 0) {
            struct timespec ts = {static_cast<time_t>(hold.count() / 1000), static_cast<long>(hold.count() % 1000) * 1000000L};
            // nanosleep puts the time left back into ts, so an interrupted sleep goes on with the
            // rest.
            while (::nanosleep(&ts, &ts) != 0) {
            }
        } else {
            char c;
            // Nothing is ever written to this pipe. The read returns 0 once the last write end
            // closes, which is why the child closed its own copy first.
            while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    ssize_t n;
    do {
        n = ::read(ready[0], &ok, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    // After a failed fork no write end is left open, so the read gives 0 bytes and holding_ stays
    // false.
    holding_ = pid_ > 0 && n == 1 && ok == 1;
}

void LockHolder::release()
{
    if (release_fd_ >= 0) {
        ::close(release_fd_);
        release_fd_ = -1;
    }
    if (pid_ > 0) {
        int status;
        // With a fixed hold this waits until the child's time is up; closing the pipe does not
        // shorten it.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    holding_ = false;
}

LockHolder::~LockHolder() { release(); }

} // namespace vexotest
