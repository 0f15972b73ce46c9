// Who may open and close a descriptor of the database file beside SQLite.
//
// SQLite locks the file with POSIX record locks, which belong to the process,
// not to a descriptor: closing ANY descriptor of the file drops every lock
// the process holds on it, SQLite's included, and another process could then
// write under a transaction that believes itself alone. So a descriptor of
// our own (the change-counter read of the snapshot, db/snapshot.h) may be
// opened and closed only while this process has no SQLite connection of the
// library open. The rule is kept with two counters:
//
//   connections  library connections open (VEXOAutoBlockDBOpen to
//                VEXOAutoBlockDBClose; the snapshot builder reads on its
//                caller's handle and opens none of its own);
//   readers      raw reads of the file in progress.
//
// A raw reader first counts itself, then looks at connections and gives up
// (falls back to SQLite) when any is open; a new connection first counts
// itself, then waits until no raw reader is left. Both orders are
// sequentially consistent, so either the reader sees the connection or the
// connection waits for the reader. A raw read is a few system calls, so the
// wait is short. After fork the child has one thread and no reader in
// flight; its reader count is reset. Connections of the host's own on this
// file are outside this rule; nothing but the library opens it.
#ifndef VEXO_DB_FILE_GUARD_H
#define VEXO_DB_FILE_GUARD_H

namespace vexo {

// Call right before a library connection is opened (waits for raw readers)
// and after it is closed.
void connection_opening() noexcept;
void connection_closed() noexcept;

// A raw read of the database file: allowed() says whether it may run. Held
// from before the open to after the close of the descriptor. `idle` is the
// number of the caller's own connections that are open but hold no lock
// (outside any transaction, every statement finalized): those may stay open.
class RawDbAccess {
public:
    explicit RawDbAccess(int idle = 0) noexcept;
    ~RawDbAccess();
    RawDbAccess(const RawDbAccess &) = delete;
    RawDbAccess &operator=(const RawDbAccess &) = delete;
    bool allowed() const noexcept { return allowed_; }

private:
    bool allowed_;
};

} // namespace vexo

#endif
