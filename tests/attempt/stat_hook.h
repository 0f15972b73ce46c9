// A seam for the moment between the counting's status check of the attempt
// file and its locked open: stat() is interposed in this test binary, and a
// hook armed here runs once, right after the next stat of the attempt file
// has returned its result. It stands for another process that creates or
// extends the file in that gap.
#ifndef VEXOTEST_STAT_HOOK_H
#define VEXOTEST_STAT_HOOK_H

#include <functional>

namespace vexotest {
void after_next_attempt_stat(std::function<void()> hook);
} // namespace vexotest

#endif
