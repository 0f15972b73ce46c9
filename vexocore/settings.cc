// The auto-block settings and the configuration lock.
//
// Settings file: lines key="value" (quotes optional), '#' comments; unknown
// keys are ignored and an absent key of the three reads as 0. The network
// keys have a getter of their own with defaults (VEXOAutoBlockConfGetNet).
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

// A decimal of at least 1 with an optional fraction ("1", "1.5"), quotes
// allowed as for the integers; 0 or -1.
int parse_growth(std::string_view v, double *out)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    v = trim(v);
    size_t dot = v.find('.');
    std::string_view whole = v.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
    if (whole.empty() || whole.size() > 9 || !digits(whole) || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty()))
        return -1;
    double value = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != v.data() + v.size() || !(value >= 1.0))
        return -1;
    *out = value;
    return 0;
}

// The whole file at once: one open and a read or two. 0, or -1 with the
// reason recorded.
int read_settings(std::string *content)
{
    int fd = open(VEXO_CONF_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VEXO_SET_ERROR(errno == ENOENT ? ERR_FILE_NOT_FOUND : ERR_STAT_FAILED);
        return -1;
    }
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
            content->append(buf, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        close(fd);
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return -1;
    }
    close(fd);
    return 0;
}

// Calls take(key, value) for each key="value" line, lines split on '\n'
// only, so a long line is never taken for several; stops when take answers
// false.
template <typename Take> void for_each_setting(std::string_view rest, Take take)
{
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view l = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (l.empty() || l.front() == '#')
            continue;
        size_t eq = l.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (!take(trim(l.substr(0, eq)), trim(l.substr(eq + 1))))
            return;
    }
}

} // namespace

extern "C" int VEXOAutoBlockConfGet(AutoBlockConf *conf)
{
    if (conf == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string content;
    if (read_settings(&content) < 0)
        return -1;

    AutoBlockConf read = {0, 0, 0};
    int rc = 0;
    for_each_setting(content, [&](std::string_view key, std::string_view value) {
        int32_t *field = nullptr;
        if (key == "autoblock_attempts")
            field = &read.attempts;
        else if (key == "autoblock_attempt_minutes")
            field = &read.attemptMinutes;
        else if (key == "autoblock_expire_days")
            field = &read.expireDays;
        if (field != nullptr && parse_int32(value, field) < 0)
            rc = -1;
        return rc == 0;
    });
    if (rc < 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    *conf = read;
    return 0;
}

// The network keys never make the file unreadable: a bad value reads as the
// key's default and is named in badKeys, so the three keys above keep working
// whatever is written here. The last line of a key wins, as for the others.
extern "C" int VEXOAutoBlockConfGetNet(AutoBlockNetConf *conf)
{
    if (conf == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string content;
    if (read_settings(&content) < 0)
        return -1;

    AutoBlockNetConf read = {128, 32, 1.0, 0};
    auto prefix = [&](std::string_view value, int32_t max, int32_t *field, uint32_t bad) {
        int32_t v = 0;
        if (parse_int32(value, &v) == 0 && v >= 1 && v <= max) {
            *field = v;
            read.badKeys &= ~bad;
        } else {
            *field = max;
            read.badKeys |= bad;
        }
    };
    for_each_setting(content, [&](std::string_view key, std::string_view value) {
        if (key == "autoblock_ipv6_prefix")
            prefix(value, 128, &read.ipv6Prefix, AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX);
        else if (key == "autoblock_ipv4_prefix")
            prefix(value, 32, &read.ipv4Prefix, AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX);
        else if (key == "autoblock_expire_growth") {
            double f = 0;
            if (parse_growth(value, &f) == 0) {
                read.expireGrowth = f;
                read.badKeys &= ~AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH;
            } else {
                read.expireGrowth = 1.0;
                read.badKeys |= AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH;
            }
        }
        return true;
    });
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
