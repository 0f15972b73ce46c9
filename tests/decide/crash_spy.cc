/*
 * Stands in front of pwrite, pwrite64 and fdatasync: each wrapper forwards to the next definition
 * and acts on snapshot files in passing. Once arm() has set the countdown, snapshot writes count
 * it down, and the one that finds it at 1 kills the process before its bytes go out. A sync copies
 * the file only after the real call succeeded, so the copy outlives the kill and shows what the
 * last good sync covered.
 */
#include "crash_spy.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "support/interpose.h"

namespace crashspy {

namespace {

std::atomic<int> remaining{0};

// Whether fd is the snapshot or one of its temporary files.
bool is_snapshot(int fd)
{
    char link[64], target[4096] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 && std::strncmp(target, VEXO_SNAPSHOT_PATH, std::strlen(VEXO_SNAPSHOT_PATH)) == 0;
}

void before_write(int fd)
{
    // The file is tested before the count drops, so writes elsewhere use up nothing. After arm(2)
    // the first snapshot write takes 2 and passes; the second takes 1 and dies.
    if (remaining.load() > 0 && is_snapshot(fd) && remaining.fetch_sub(1) == 1)
        ::kill(::getpid(), SIGKILL);
}

void after_sync(int fd)
{
    if (remaining.load() <= 0 || !is_snapshot(fd))
        return;
    std::vector<char> bytes(static_cast<size_t>(::lseek(fd, 0, SEEK_END)));
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return;
    int out = ::open(durable_copy().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
        (void)!::write(out, bytes.data(), bytes.size());
        ::close(out);
    }
}

} // namespace

void arm(int nth) { remaining.store(nth); }
std::string durable_copy() { return std::string(VEXO_ROOT_DIR) + "/durable-snapshot"; }

} // namespace crashspy

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset)
{
    static auto next = vexotest::next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    crashspy::before_write(fd);
    return next(fd, buf, n, offset);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t n, off_t offset)
{
    static auto next = vexotest::next_definition<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    crashspy::before_write(fd);
    return next(fd, buf, n, offset);
}

extern "C" int fdatasync(int fd)
{
    static auto next = vexotest::next_definition<int (*)(int)>("fdatasync");
    int rc = next(fd);
    if (rc == 0)
        crashspy::after_sync(fd);
    return rc;
}
