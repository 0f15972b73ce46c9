// What the interposed sleep() saw, for tests of the record-file retry loop.
#ifndef VEXOTEST_FASTSLEEP_H
#define VEXOTEST_FASTSLEEP_H

namespace vexotest {

// Calls of sleep() since the last reset, and how many of them found the
// process umask at 0.
int sleep_calls();
int sleeps_with_umask_zero();
void reset_sleep_counts();

} // namespace vexotest

#endif
