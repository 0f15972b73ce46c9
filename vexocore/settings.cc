// The auto-block settings and the configuration lock.
//
// Settings file: lines key="value" (quotes optional), '#' comments; unknown
// keys are ignored and an absent key reads as 0.
//
// Lock: a shared flock on the settings file itself, opened read-only, so any
// user who may read the settings may take it (the enabled check runs
// unprivileged). Writers of the file would take it exclusively; readers wait
// up to the given seconds. A missing file is not a lock failure: there is
// nothing to guard, and the read that follows reports the absence.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "core/error.h"
#include "core/paths.h"

namespace {

std::string_view trim(std::string_view s)
{
    const char *ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// 0 on success, -1 when the value is not a decimal int32.
int parse_int32(std::string_view v, int32_t *out)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    v = trim(v);
    if (v.empty())
        return -1;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (ec != std::errc() || ptr != v.data() + v.size() || value < INT32_MIN || value > INT32_MAX)
        return -1;
    *out = static_cast<int32_t>(value);
    return 0;
}

thread_local int lock_fd = -1;

} // namespace

extern "C" int VEXOAutoBlockConfGet(AutoBlockConf *conf)
{
    if (conf == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The whole file at once: one open and a read or two, and lines split on
    // '\n' only, so a long line is never taken for several.
    int fd = open(VEXO_CONF_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VEXO_SET_ERROR(errno == ENOENT ? ERR_FILE_NOT_FOUND : ERR_STAT_FAILED);
        return -1;
    }
    std::string content;
    try {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0) {
                    close(fd);
                    VEXO_SET_ERROR(ERR_STAT_FAILED);
                    return -1;
                }
                break;
            }
            content.append(buf, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        close(fd);
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
    close(fd);

    AutoBlockConf read = {0, 0, 0};
    int rc = 0;
    std::string_view rest(content);
    while (!rest.empty() && rc == 0) {
        size_t end = rest.find('\n');
        std::string_view l = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (l.empty() || l.front() == '#')
            continue;
        size_t eq = l.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = trim(l.substr(0, eq));
        std::string_view value = trim(l.substr(eq + 1));
        int32_t *field = nullptr;
        if (key == "autoblock_attempts")
            field = &read.attempts;
        else if (key == "autoblock_attempt_minutes")
            field = &read.attemptMinutes;
        else if (key == "autoblock_expire_days")
            field = &read.expireDays;
        if (field != nullptr && parse_int32(value, field) < 0)
            rc = -1;
    }
    if (rc < 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    *conf = read;
    return 0;
}

extern "C" int VLIBCFileLock(int id, int timeoutSeconds)
{
    if ((id & ~0xff) != 0x800 || lock_fd >= 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int fd = open(VEXO_CONF_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : (VEXO_SET_ERROR(ERR_OPERATION_FAILED), -1);
    int op = (id & LOCK_EX) ? LOCK_EX : LOCK_SH;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutSeconds;
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0) {
            lock_fd = fd;
            return 0;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (errno != EWOULDBLOCK || now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    VEXO_SET_ERROR(ERR_LOCK_RETRY_EXCEEDED);
    return -1;
}

extern "C" int VLIBCFileUnlock(int id)
{
    if ((id & ~0xff) != 0x800) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (lock_fd < 0)
        return 0; // nothing was locked (no settings file)
    int rc = flock(lock_fd, LOCK_UN);
    close(lock_fd);
    lock_fd = -1;
    if (rc < 0) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return 0;
}
