// Interposes sleep(): the library's one-second retry waits become 10 ms, so
// the 30-try paths run in a fraction of a second. It also counts the calls
// and notes the umask seen during each one.
#include <atomic>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fastsleep.h"

namespace {
std::atomic<int> calls{0};
std::atomic<int> umask_zero{0};
} // namespace

namespace vexotest {
int sleep_calls() { return calls.load(); }
int sleeps_with_umask_zero() { return umask_zero.load(); }
void reset_sleep_counts()
{
    calls = 0;
    umask_zero = 0;
}
} // namespace vexotest

extern "C" unsigned int sleep(unsigned int seconds)
{
    calls++;
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (mask == 0)
        umask_zero++;
    struct timespec ts = {0, static_cast<long>(seconds) * 10L * 1000L * 1000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}
