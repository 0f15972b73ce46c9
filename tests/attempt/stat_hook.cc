/*
 * Interposes stat() for the test binary: calls go to the real function found through dlsym, and
 * the first one on the attempt file after arming also takes the pending hook and runs it before
 * returning.
 */
#include "stat_hook.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>

#include "core/paths.h"

namespace {
std::mutex mu;
std::function<void()> pending;
} // namespace

namespace vexotest {
void after_next_attempt_stat(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mu);
    pending = std::move(hook);
}
} // namespace vexotest

extern "C" int stat(const char *__restrict path, struct stat *__restrict buf) noexcept
{
    using Real = int (*)(const char *, struct stat *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "stat"));
    if (real == nullptr)
        abort();
    int rc = real(path, buf);
    std::function<void()> hook;
    if (std::strcmp(path, VEXO_ATTEMPT_PATH) == 0) {
        std::lock_guard<std::mutex> lock(mu);
        // Emptying the slot makes the hook run once; it runs after the lock is released, so it may
        // itself call stat() or arm another hook.
        hook.swap(pending);
    }
    if (hook) {
        int saved = errno; // the caller reads the real stat's errno
        hook();
        errno = saved;
    }
    return rc;
}
