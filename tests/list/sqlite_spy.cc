/*
 * Stands in front of three SQLite functions: the wrappers record or count the call in one shared
 * state and pass it to the next definition of the same name, unless an armed step is due to fail.
 * A test resets the state, may arm one failure, runs the library and reads back copies of the
 * recorded texts. A mutex guards the state when several threads use SQLite.
 */
#include "sqlite_spy.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sqlite3.h>
#include "support/interpose.h"

namespace sqlspy {
namespace {
struct State {
    std::vector<Prepared> prepared;
    std::vector<std::string> executed;
    std::string step_prefix;
    int step_n = 0;
    int step_rc = 0;
    int step_seen = 0;
};
std::mutex mu;
State &state()
{
    static State s;
    return s;
}
} // namespace

void reset()
{
    std::lock_guard<std::mutex> lock(mu);
    state() = State{};
}
std::vector<Prepared> prepared()
{
    std::lock_guard<std::mutex> lock(mu);
    return state().prepared;
}
std::vector<std::string> executed()
{
    std::lock_guard<std::mutex> lock(mu);
    return state().executed;
}
void fail_step(const std::string &prefix, int n, int rc)
{
    std::lock_guard<std::mutex> lock(mu);
    state().step_prefix = prefix;
    state().step_n = n;
    state().step_rc = rc;
    state().step_seen = 0;
}
} // namespace sqlspy

extern "C" {

int sqlite3_prepare_v2(sqlite3 *db, const char *sql, int nByte, sqlite3_stmt **stmt, const char **tail)
{
    if (sql != nullptr) {
        std::lock_guard<std::mutex> lock(sqlspy::mu);
        size_t n = nByte < 0 ? std::strlen(sql) : static_cast<size_t>(nByte);
        sqlspy::state().prepared.push_back({std::string(sql, n), nByte});
    }
    return vexotest::next_definition<int (*)(sqlite3 *, const char *, int, sqlite3_stmt **, const char **)>("sqlite3_prepare_v2")(
        db, sql, nByte, stmt, tail);
}

int sqlite3_exec(sqlite3 *db, const char *sql, int (*cb)(void *, int, char **, char **), void *arg, char **err)
{
    if (sql != nullptr) {
        std::lock_guard<std::mutex> lock(sqlspy::mu);
        sqlspy::state().executed.emplace_back(sql);
    }
    return vexotest::next_definition<int (*)(sqlite3 *, const char *, int (*)(void *, int, char **, char **), void *, char **)>(
        "sqlite3_exec")(db, sql, cb, arg, err);
}

int sqlite3_step(sqlite3_stmt *stmt)
{
    {
        // The lock ends with this block, as the real step can run callbacks that call SQLite again
        // and mu is not recursive.
        std::lock_guard<std::mutex> lock(sqlspy::mu);
        sqlspy::State &s = sqlspy::state();
        const char *sql = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
        // Only matching steps advance step_seen, and the test is for equality: with step_n 2 the
        // second match fails and the third is forwarded.
        if (s.step_n > 0 && sql != nullptr && std::strncmp(sql, s.step_prefix.c_str(), s.step_prefix.size()) == 0 &&
            ++s.step_seen == s.step_n)
            return s.step_rc;
    }
    return vexotest::next_definition<int (*)(sqlite3_stmt *)>("sqlite3_step")(stmt);
}
}
