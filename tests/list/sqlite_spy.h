// Interposes a few SQLite calls in the test binary, as the platform double
// does for the platform: it records the statement texts the library prepares
// and executes, and can fail chosen steps. Off, it only forwards.
#ifndef VEXOTEST_LIST_SQLITE_SPY_H
#define VEXOTEST_LIST_SQLITE_SPY_H

#include <string>
#include <vector>

namespace sqlspy {

struct Prepared {
    std::string sql; // the text up to the length given
    int length;      // the length given (-1: up to the NUL)
};

void reset();
std::vector<Prepared> prepared();
std::vector<std::string> executed(); // texts run with sqlite3_exec
// The nth step (counted from 1) of a statement whose text begins with prefix
// returns rc instead of stepping; 0 disarms.
void fail_step(const std::string &prefix, int n, int rc);

} // namespace sqlspy

#endif
