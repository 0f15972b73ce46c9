// Interposers of open() and time() in the decision tests: the number of
// read-write opens of the database (SQLite's; the snapshot path opens it
// read-only), and a shift of the clock the library reads.
#ifndef VEXOTEST_DECIDE_OPEN_SPY_H
#define VEXOTEST_DECIDE_OPEN_SPY_H

#include <ctime>

namespace openspy {

int database_opens();
void reset();
// Seconds added to every time() of the process; 0 after reset().
void shift_clock(time_t seconds);

} // namespace openspy

#endif
