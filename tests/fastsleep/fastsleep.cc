// Interposes clock_nanosleep(), the one pause of the library's lock waits:
// each pause lasts a hundredth of what was asked for, so a 30-second bound
// passes in a fraction of a second. It also counts the calls, sums and
// remembers the pauses asked for, and notes the umask seen during each one.
#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fastsleep.h"

namespace {
std::atomic<int> calls{0};
std::atomic<int> umask_zero{0};
std::atomic<long long> asked_us{0};
std::atomic<long long> longest_us{0};
std::atomic<long long> first_us{-1};
} // namespace

namespace vexotest {
int sleep_calls() { return calls.load(); }
int sleeps_with_umask_zero() { return umask_zero.load(); }
long long slept_micros() { return asked_us.load(); }
long long longest_pause_micros() { return longest_us.load(); }
long long first_pause_micros() { return first_us.load(); }
void reset_sleep_counts()
{
    calls = 0;
    umask_zero = 0;
    asked_us = 0;
    longest_us = 0;
    first_us = -1;
}
} // namespace vexotest

extern "C" int clock_nanosleep(clockid_t, int, const struct timespec *request, struct timespec *)
{
    calls++;
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (mask == 0)
        umask_zero++;
    const long long us = static_cast<long long>(request->tv_sec) * 1000000LL + request->tv_nsec / 1000;
    asked_us += us;
    long long seen = longest_us.load();
    while (us > seen && !longest_us.compare_exchange_weak(seen, us)) {
    }
    long long none = -1;
    first_us.compare_exchange_strong(none, us);
    // nanosleep does not come back here: glibc calls its own clock_nanosleep
    // inside, not this symbol.
    struct timespec ts = {0, static_cast<long>(std::min(us * 10LL, 999999999LL))};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}
