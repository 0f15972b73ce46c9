// What waits for the apply, on disk: the daemon's own SQLite file beside
// its journal (${VEXO_ROOT}/var/lib/vexo/spill.db, 0600, root's), so that a
// backlog of a million changes or the difference a reconcile needs costs a
// few pages of cache, not a record each in memory.
//  - queue: each node's changes after the few its queue keeps in memory,
//    in the queue's order (revision, then arrival; 0 first);
//  - present: the (node, entry) keys a reconcile's snapshot holds, looked up
//    for each remote part to find the parts of keys gone.
// Nothing in it outlives the process: it is emptied at every start (the
// library's revision marks tell where the watch resumes, and what was
// queued is delivered again), so it needs no journal and no sync.
#ifndef VEXO_SYNC_SPILL_H
#define VEXO_SYNC_SPILL_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "remote_entry.h"
#include "sql.h"

namespace vexosync {

// One change of another node's key waiting to be applied, decoded as it
// arrived into a record of fixed size: no value is kept whole, and one not
// fit to apply keeps only why.
struct Pending {
    int64_t revision = 0; // 0: a renewal, or a removal that a reconcile found
    int64_t seq = 0;      // arrival, across all nodes
    int64_t expires = 0, recorded = 0;
    const char *why = nullptr; // not fit to apply: why (a fixed text)
    bool remove = false;
    bool catchup = false; // queued by a reconcile: applied on the catch-up budget
    char entry[kMaxEntryBytes + 1] = {};
};

class Spill {
public:
    Spill() = default;
    Spill(const Spill &) = delete;
    Spill &operator=(const Spill &) = delete;
    ~Spill();

    // Opens file (in the journal's root-only directory), empty: refused
    // when it is not a regular file of root's. Empty on success, else why.
    std::string open(const std::string &file);
    const char *error() const { return sqlite3_errmsg(db_.get()); }

    // Adds p at its place in node's queue.
    bool push(const std::string &node, const Pending &p);
    // Moves the first rows of node's queue, at least most when it holds
    // them and then the rest of the last one's revision, to the end of out;
    // *moved: how many.
    bool take(const std::string &node, size_t most, std::deque<Pending> &out, int64_t *moved);
    // The lowest revision above 0 of node's queue; 0 when none.
    int64_t first_revision(const std::string &node);
    // Drops the rows that arrived before seq with a revision up to revision.
    bool drop_before(int64_t seq, int64_t revision);
    // Drops the rows that arrived from seq on.
    bool drop_from(int64_t seq);
    // Drops the rows of a revision above revision.
    bool drop_above(int64_t revision);
    // The rows of each node.
    bool counts(std::map<std::string, int64_t> &out);

    bool add_present(const std::string &node, const std::string &entry);
    // *found: whether (node, entry) was added since the last clear.
    bool has_present(const std::string &node, const std::string &entry, bool *found);
    bool clear_present();

    // Writes go into one transaction until this ends it: the caller's unit
    // of work (a page, the changes of a read of the stream).
    bool commit();

private:
    enum Query { kPush, kTake, kTakeRevision, kDelete, kFirst, kAddPresent, kHasPresent, kQueries };
    bool begin();
    // The prepared statement of q, reset, inside the open transaction.
    sqlite3_stmt *statement(Query q);
    bool fetch(sqlite3_stmt *st, std::deque<Pending> &out, int64_t *moved);

    vexo::Connection db_;
    std::array<sqlite3_stmt *, kQueries> statements_{};
    bool open_ = false; // a transaction is open
};

} // namespace vexosync

#endif
