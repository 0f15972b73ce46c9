// The daemon's own state, ${VEXO_ROOT}/var/lib/vexo/sync.db (SQLite, 0600,
// in a root-only 0700 directory):
//  - state: the last store revision applied or passed over, the last change
//    log id published, the counts and the endpoint in use;
//  - applied: one row per key revision handed to the library's apply call,
//    so a revision applied twice shows as two rows;
//  - remote: entries that are on the local deny list because the site put
//    them there, for the reconcile after a compaction.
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

struct AppliedRow {
    int64_t revision;
    std::string entry;
    int result;
    bool remove;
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
    void add_applied(const AppliedRow &row);
    std::vector<std::string> remote_entries();
    void forget_remote(const std::string &entry);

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
