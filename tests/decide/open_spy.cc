/*
 * Wraps open(), open64() and time(): each call goes on to the next definition, while two atomics
 * shared by all threads hold the count of opens and the clock shift.
 */
#include "open_spy.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>

#include "core/paths.h"
#include "support/interpose.h"

namespace openspy {

namespace {
std::atomic<int> opens{0};
std::atomic<time_t> shift{0};

void note(const char *path, int flags)
{
    // The access mode is a field to mask out: O_RDWR | O_CREAT counts, O_RDONLY does not. Opens
    // that then fail count too.
    if (path != nullptr && std::strcmp(path, VEXO_DB_PATH) == 0 && (flags & O_ACCMODE) == O_RDWR)
        opens.fetch_add(1);
}

int mode_of(int flags, va_list ap)
{
    // O_TMPFILE includes the O_DIRECTORY bit, so all its bits must match; reading a mode that was
    // not passed is undefined.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}
} // namespace

int database_opens() { return opens.load(); }
void reset()
{
    opens.store(0);
    shift.store(0);
}
void shift_clock(time_t seconds) { shift.store(seconds); }

} // namespace openspy

extern "C" int open(const char *path, int flags, ...)
{
    static auto next = vexotest::next_definition<int (*)(const char *, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    int mode = openspy::mode_of(flags, ap);
    va_end(ap);
    openspy::note(path, flags);
    return next(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    static auto next = vexotest::next_definition<int (*)(const char *, int, ...)>("open64");
    va_list ap;
    va_start(ap, flags);
    int mode = openspy::mode_of(flags, ap);
    va_end(ap);
    openspy::note(path, flags);
    return next(path, flags, mode);
}

extern "C" time_t time(time_t *out)
{
    static auto next = vexotest::next_definition<time_t (*)(time_t *)>("time");
    // Passes null so that out receives the shifted time, equal to the return value.
    time_t now = next(nullptr) + openspy::shift.load();
    if (out != nullptr)
        *out = now;
    return now;
}
