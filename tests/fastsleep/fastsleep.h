// What the interposed pause of the lock waits saw, for tests of the
// record-file lock wait.
#ifndef VEXOTEST_FASTSLEEP_H
#define VEXOTEST_FASTSLEEP_H

namespace vexotest {

// Pauses since the last reset, and how many of them found the process umask at 0.
int sleep_calls();
int sleeps_with_umask_zero();
// The pauses asked for (each really lasts a hundredth of it), in microseconds:
// their sum, the longest and the first.
long long slept_micros();
long long longest_pause_micros();
long long first_pause_micros();
void reset_sleep_counts();

} // namespace vexotest

#endif
