// The auto-block settings and the configuration lock.
//
// Settings file: lines key="value" (quotes optional); a line whose first
// character after its leading blanks is '#' is a comment, and a '#' after a
// key is part of the value (core/key_value.h); unknown
// keys are ignored and an absent key reads as 0. The three auto-block values
// are counts: a value that is negative or no decimal 32-bit number makes the
// whole settings unreadable, never a partly read answer. The network keys
// have a getter of their own (VEXOAutoBlockConfGetNet), with defaults.
//
// Lock: a flock on a lock file of its own, run/vexocore/settings.lock, mode
// 0600 in a directory 0700, both root's. It is not taken on the settings file:
// that file is world-readable, and whoever can open a file can flock it, so
// any local user could hold every reader off for ever. Only root can open the
// lock file, so only root takes the lock: readers shared (0x805), writers of
// the settings exclusively; a reader waits up to the given seconds. A caller
// that is not root is no writer and reads without the lock: the lock call
// succeeds at once and takes nothing.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/error.h"
#include "core/file_io.h"
#include "core/guards.h"
#include "core/key_value.h"
#include "core/paths.h"

namespace {

using vexo::each_setting;
using vexo::parse_count;
using vexo::unquoted;

// The whole settings file in one open and a read or two. 0, or the error
// code to record.
int read_settings_file(std::string &content)
{
    vexo::UniqueFd fd(open(VEXO_CONF_PATH, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? ERR_FILE_NOT_FOUND : ERR_STAT_FAILED;
    try {
        return vexo::read_to_end(fd.get(), content) ? 0 : ERR_STAT_FAILED;
    } catch (const std::bad_alloc &) {
        return ERR_NO_MEMORY;
    }
}

// Root's alone: owned by root, nothing for group or others.
bool roots_alone(const struct stat &st) { return st.st_uid == 0 && (st.st_mode & 077) == 0; }

// The lock file, created with its directory when missing; -1 (errno set)
// when either is missing and cannot be made, or is not root's alone. The
// directory is opened without following a link and the file is opened
// inside it, so nothing is swapped in between.
int open_lock_file()
{
    if (mkdir(VEXO_RUN_DIR, 0755) < 0 && errno != EEXIST)
        return -1;
    if (mkdir(VEXO_CONF_LOCK_DIR, 0700) < 0 && errno != EEXIST)
        return -1;
    vexo::UniqueFd dir(open(VEXO_CONF_LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir.get() < 0 || fstat(dir.get(), &st) < 0)
        return -1;
    if (!roots_alone(st)) {
        errno = EPERM;
        return -1;
    }
    vexo::UniqueFd fd(openat(dir.get(), VEXO_CONF_LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || fstat(fd.get(), &st) < 0)
        return -1;
    if (!S_ISREG(st.st_mode) || !roots_alone(st)) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

// A decimal of at least 1 with an optional fraction ("1", "1.5"), quotes
// allowed as for the counts. False for anything else.
bool parse_growth(std::string_view v, double &out)
{
    v = unquoted(v);
    size_t dot = v.find('.');
    std::string_view whole = v.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
    if (whole.empty() || whole.size() > 9 || !digits(whole) || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty()))
        return false;
    // Digit by digit rather than through the C++ runtime's floating
    // parser, which brings libm (its rounding mode calls) into every host.
    // Nine whole digits are exact; the fraction is near enough for a factor.
    double value = 0;
    for (char c : whole)
        value = value * 10 + (c - '0');
    double scale = 1;
    for (char c : fraction.substr(0, 17)) {
        scale /= 10;
        value += (c - '0') * scale;
    }
    if (!(value >= 1.0))
        return false;
    out = value;
    return true;
}

// The settings file's text for a getter whose output is out; false after
// recording why (no output, or a file that cannot be read).
bool settings_for(const void *out, std::string &content)
{
    if (out == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return false;
    }
    if (int code = read_settings_file(content); code != 0) {
        VEXO_SET_ERROR(code);
        return false;
    }
    return true;
}

// The lock this thread holds, -1 for none (or a caller that is not root).
thread_local int lock_fd = -1;

} // namespace

extern "C" int VEXOAutoBlockConfGet(AutoBlockConf *conf)
{
    std::string content;
    if (!settings_for(conf, content))
        return -1;
    AutoBlockConf read = {0, 0, 0};
    static const struct {
        std::string_view key;
        int32_t AutoBlockConf::*field;
    } keys[] = {
        {"autoblock_attempts", &AutoBlockConf::attempts},
        {"autoblock_attempt_minutes", &AutoBlockConf::attemptMinutes},
        {"autoblock_expire_days", &AutoBlockConf::expireDays},
    };
    const bool readable = each_setting(content, [&](std::string_view key, std::string_view value) {
        for (const auto &k : keys)
            if (key == k.key)
                return parse_count(value, read.*k.field);
        return true;
    });
    if (!readable) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    *conf = read;
    return 0;
}

// The network keys never make the file unreadable: a bad value reads as the
// key's default and is named in badKeys, so the three keys above keep working
// whatever is written here. The last line of a key wins.
extern "C" int VEXOAutoBlockConfGetNet(AutoBlockNetConf *conf)
{
    std::string content;
    if (!settings_for(conf, content))
        return -1;
    AutoBlockNetConf read = {128, 32, 1.0, 0};
    // Records a value or the default, and whether the key is bad.
    auto take = [&](bool good, uint32_t bad) {
        if (good)
            read.badKeys &= ~bad;
        else
            read.badKeys |= bad;
        return good;
    };
    auto prefix = [&](std::string_view value, int32_t max, int32_t &field, uint32_t bad) {
        int32_t v = 0;
        field = take(parse_count(value, v) && v >= 1 && v <= max, bad) ? v : max;
    };
    each_setting(content, [&](std::string_view key, std::string_view value) {
        double growth = 1.0;
        if (key == "autoblock_ipv6_prefix")
            prefix(value, 128, read.ipv6Prefix, AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX);
        else if (key == "autoblock_ipv4_prefix")
            prefix(value, 32, read.ipv4Prefix, AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX);
        else if (key == "autoblock_expire_growth")
            read.expireGrowth =
                take(parse_growth(value, growth), AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH) ? growth : 1.0;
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
    if (geteuid() != 0)
        return 0;
    vexo::UniqueFd fd(open_lock_file());
    if (fd.get() < 0) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    int op = (id & LOCK_EX) ? LOCK_EX : LOCK_SH;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutSeconds;
    for (;;) {
        if (flock(fd.get(), op | LOCK_NB) == 0) {
            lock_fd = fd.release();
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
        return 0; // nothing was locked (a caller that is not root)
    int rc = flock(lock_fd, LOCK_UN);
    close(lock_fd);
    lock_fd = -1;
    if (rc < 0) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return 0;
}
