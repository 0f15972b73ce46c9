// A forked child that holds a flock on a record file, for tests of the
// cross-process locking. The constructor returns once the child holds the
// lock (a pipe says so); the child keeps it for a fixed time, or until
// release() or the destructor.
#ifndef VEXOTEST_LOCK_HOLDER_H
#define VEXOTEST_LOCK_HOLDER_H

#include <chrono>
#include <string>
#include <sys/types.h>

namespace vexotest {

class LockHolder {
public:
    // operation: LOCK_SH or LOCK_EX. hold 0: until release(). as_nobody: the
    // child takes the lock as user and group 65534, as a local user could.
    LockHolder(const std::string &file, int operation, std::chrono::milliseconds hold = std::chrono::milliseconds(0),
               bool as_nobody = false);
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder();
    // True when the child took the lock.
    bool holding() const { return holding_; }
    // Ends the hold and waits for the child.
    void release();

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool holding_ = false;
};

} // namespace vexotest

#endif
