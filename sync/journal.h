// The daemon's own state, ${VEXO_ROOT}/var/lib/vexo/sync.db (SQLite, 0600,
// in a root-only 0700 directory):
//  - state: the last store revision applied or passed over, the last change
//    log id published, the counts and the endpoint in use.
// What an apply must remember (each applied change, each node's part and
// revision) lives in the block database and commits with the apply
// (db/fleet_parts.h); the tables "applied" and "remote" of an older
// version's journal are dropped when the daemon opens it.
#ifndef VEXO_SYNC_JOURNAL_H
#define VEXO_SYNC_JOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "sql.h"

namespace vexosync {

struct Counts {
    int64_t published = 0;
    int64_t applied = 0;
    int64_t skipped = 0;
};

class Journal {
public:
    // Creates the directory (0700, root) and the file when missing; refuses a
    // directory that is not root's 0700. Empty on success, else the reason.
    std::string open(const std::string &dir, const std::string &file, bool readOnly);

    int64_t get(const char *name, int64_t fallback = 0);
    std::string get_text(const char *name);
    void set(const char *name, int64_t value);
    void set_text(const char *name, const std::string &value);
    bool begin();
    bool commit();

private:
    // Runs sql once with values bound to its parameters; the result is not
    // looked at.
    template <typename... Values> void run_once(const char *sql, const Values &...values)
    {
        vexo::run_with(db_.get(), sql, values...);
    }
    vexo::Connection db_;
};

} // namespace vexosync

#endif
