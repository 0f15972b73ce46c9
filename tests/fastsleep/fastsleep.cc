// Interposes sleep(): the library's one-second retry waits become 10 ms, so
// the 30-try paths run in a fraction of a second.
#include <time.h>
#include <unistd.h>

extern "C" unsigned int sleep(unsigned int seconds)
{
    struct timespec ts = {0, static_cast<long>(seconds) * 10L * 1000L * 1000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}
