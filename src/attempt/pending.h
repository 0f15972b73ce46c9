// The pending store and the reader of attempts as root sees them.
//
// The attempt file is world-writable, so a local user can hold its lock for
// ever or plant something at its path. Root's counting therefore waits about
// a second at most; an attempt that could not be written to the file then
// goes to the pending store, a file only root can reach
// (${VEXO_ROOT}/var/lib/vexo/attempts.pending, directory 0700 root, file 0600
// root). The same store keeps a reset that could not reach the file. The next
// root report that holds the attempt file's lock merges the store into the
// file, each pending attempt exactly once, and empties it.
//
// The directory is created when missing and not used when it is not root's
// 0700 or sits in a directory others may write; every component is opened
// without following links and the file is checked for owner, mode and link
// count. Callers that are not root never see the store: its functions then
// report it unusable and the reader gives the file's records only.
//
// Lock order: the attempt file's lock (when held) before the store's; the
// store's own flock is taken only by root and only for short work.
#ifndef VEXO_ATTEMPT_PENDING_H
#define VEXO_ATTEMPT_PENDING_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "attempt/record_file.h"
#include "calls/attempts.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace vexo::pending {

// What the store holds, in the order it was written, with later resets
// applied to earlier pending attempts.
struct Snapshot {
    std::vector<AutoBlockEntry> attempts; // attempts not voided by a later reset
    std::vector<AutoBlockEntry> resets;   // per reset: the address and the time it was asked for

    bool empty() const noexcept { return attempts.empty() && resets.empty(); }
    // A record of the attempt file voided by a pending reset (same address, not newer than the reset).
    bool voids(const AutoBlockEntry &file_record) const noexcept;
};

// Appends one attempt. now and window (seconds) let the store drop what no
// longer counts when it grows. False when the store is unusable (logged).
bool add_attempt(const AutoBlockEntry &attempt, int64_t now, int64_t window);

// Records a reset of address asked for at time that could not reach the file.
bool add_reset(std::string_view address, int32_t time);

// Reads the store; an absent or empty store gives an empty snapshot. False
// when it is unusable or not root.
bool read(Snapshot &out);

// Drops every pending attempt and reset of address (a reset that reached the file).
bool clear_address(std::string_view address);

// A merge in progress: opened and locked by the caller that holds the
// attempt file's lock, read, and emptied by commit() once its records are in
// the file. Destroyed without commit(), it leaves the store as it was.
class Merge {
public:
    // Opens and locks the store when it holds anything; cheap when it is empty.
    Merge();
    const Snapshot &snapshot() const noexcept { return snapshot_; }
    void commit() noexcept;

private:
    UniqueFd fd_;
    Snapshot snapshot_;
};

} // namespace vexo::pending

namespace vexo::attempts {

// Inside the counting window: not dated more than a minute ahead, and now
// earlier than time + window (a window of 0 keeps only records dated ahead).
inline bool inside_window(const AutoBlockEntry &e, int64_t now, int64_t window) noexcept
{
    return is_live(e) && !is_future(e, now) && now < int64_t{e.time} + window;
}

} // namespace vexo::attempts

#endif
