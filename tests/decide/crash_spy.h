// Interposers of pwrite() and fdatasync() in the decision tests, for the
// crash points of a snapshot writer: once armed, the process kills itself
// (SIGKILL) right before its nth write to a snapshot file (the snapshot or a
// temporary one of its name), and every sync of a snapshot file leaves a
// copy of what it made durable at durable_copy().
#ifndef VEXOTEST_DECIDE_CRASH_SPY_H
#define VEXOTEST_DECIDE_CRASH_SPY_H

#include <string>

namespace crashspy {

void arm(int nth);
// Where a sync leaves its copy (outside the snapshot's directory).
std::string durable_copy();

} // namespace crashspy

#endif
