// Counting failed logins: the library's main entry. Each report records one
// attempt per resolved address in the shared attempt file and blocks the
// address once the configured number of attempts lies inside the window.
//
// Locking: the attempt file is opened with an exclusive, non-blocking flock
// (polled by open_record_file for about a second at most), and the whole
// scan, every change written back and the final append happen under that
// lock, so no two processes count or place at the same time. The size
// scanned is that of the locked file. The lock is dropped before the block
// and the reset: the reset takes it again.
//
// The file is world-writable, so a local user can hold its lock, plant a
// FIFO or a link at its path, stretch it to any size or cut it under us. The
// counting therefore reads and writes with pread/pwrite (a file cut short
// ends the scan, it cannot raise SIGBUS), skips holes, compacts a file of
// more than kMaxAttemptRecords records, and never writes through a file it
// does not trust (not a regular file, more than one link, not owned by
// root). When the lock is not had within about a second, or the file is not
// trusted, the attempt goes to root's pending store and the count is the
// address's records of the file (read without the lock) plus its pending
// ones; the next report that holds the lock merges the store into the file.
//
// Worst case of one report (root): about 1 s of lock wait in all, shared by
// every step of the report (the counting of each resolved address and the
// block's reset: once it is spent, they try once and go to the pending
// store), then either the pending store path (one unlocked pass over at most
// the last 1 048 576 records) or, under the lock, one pass over the file's
// data (holes are not read) - when the file holds more than 1 048 576 records, up to two
// compaction passes over its data first, after which it holds at most that
// many (46 MB). A local user can make a report read only data they wrote
// themselves, once: the compaction leaves the file within the bound.
//
// The scan is one pass of its own rather than the walker: it has to see free
// and stale slots too, which the walker skips.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "addr/present_form.h"
#include "attempt/pending.h"
#include "attempt/record_file.h"
#include "calls/report.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/hand_over.h"
#include "core/lookup.h"
#include "core/paths.h"
#include "core/service_name.h"
#include "list/network_block.h"
#include "net/net_settings.h"
#include "net/network_match.h"
#include "vexoautoblock.h"

namespace {

constexpr size_t kScanRecords = 2048; // 90 KB read at a time

// What a scan reads into, left uninitialised: every record is read before use.
struct ScanBuffer {
    std::unique_ptr<AutoBlockEntry[]> data{new AutoBlockEntry[kScanRecords]};
    std::span<AutoBlockEntry> records() { return {data.get(), kScanRecords}; }
};

// One resolved address's view of the attempt file while it is scanned.
struct Tally {
    std::string_view address;                // the lookup's text; records compare against it
    int64_t now;
    int64_t window;                          // seconds; records older than this are stale
    int count = 1;                           // the new attempt itself
    std::deque<AutoBlockEntry> to_place;     // pending attempts, then the new one
    const vexo::pending::Snapshot *pending;  // resets that void file records
    // Counting by network: the records of every address of the network count.
    const vexo::net::NetworkMatch *network = nullptr;

    // Whether a live record inside the window counts.
    bool counts(const AutoBlockEntry &e) const
    {
        return network != nullptr ? network->matches(e) : vexo::same_address(e, address);
    }
};

void clear(AutoBlockEntry &e)
{
    e.time = 0;
    std::memset(e.ip, 0, sizeof e.ip);
}

// Counts, places and clears the records of one chunk; changed ones are
// marked. same(e, address) tells a record that counts.
template <typename Same>
void tally_records(std::span<AutoBlockEntry> records, Tally &t, vexo::ChangedRecords &changed, Same same)
{
    const std::string_view address = t.address;
    const int64_t now = t.now;
    const int64_t window = t.window;
    const bool voiding = !t.pending->resets.empty();
    for (size_t i = 0; i < records.size(); i++) {
        AutoBlockEntry &e = records[i];
        // Nearly every record is another address's live one: that path is laid out first.
        if (vexo::attempts::inside_window(e, now, window) && !(voiding && t.pending->voids(e))) [[likely]] {
            if (same(e, address))
                t.count++;
            continue;
        }
        // Free, stale or voided by a pending reset: the next attempt to
        // place goes here, else a record that is not free is cleared.
        if (!t.to_place.empty()) {
            e = t.to_place.front();
            t.to_place.pop_front();
            changed.mark(i);
        } else if (vexo::is_live(e)) {
            clear(e);
            changed.mark(i);
        }
    }
}

// Writes up to all of the attempts still to place into the free slots of a hole.
bool place_in_hole(int fd, off_t begin, off_t end, Tally &t)
{
    std::vector<AutoBlockEntry> run;
    for (off_t at = begin; at < end && !t.to_place.empty(); at += vexo::kRecordBytes) {
        run.push_back(t.to_place.front());
        t.to_place.pop_front();
    }
    return run.empty() || vexo::write_at(fd, run.data(), run.size() * sizeof(AutoBlockEntry), begin);
}

// Appends the attempts still to place under the exclusive lock. Every record
// must start on a record boundary, or each one appended after it would be out
// of step: part of a record at the end (a writer killed inside its write, a
// full file system, a local user's edit) is written over, and a write that
// stores only part is cut off again. Readers ignore such a tail anyway.
bool append_records(int fd, off_t size, const std::deque<AutoBlockEntry> &records)
{
    const off_t whole = size - size % vexo::kRecordBytes;
    std::vector<AutoBlockEntry> all(records.begin(), records.end());
    if (vexo::write_at(fd, all.data(), all.size() * sizeof(AutoBlockEntry), whole))
        return true;
    VEXO_LOG("%s:%d Fail to append to [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size % vexo::kRecordBytes != 0 &&
        ::ftruncate(fd, st.st_size - st.st_size % vexo::kRecordBytes) != 0)
        VEXO_LOG("%s:%d Fail to cut a partial record off [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
    return false;
}

// Rewrites the records of [0, size) that keep(e) accepts at the front of the
// file, in file order, and cuts the file after them; returns the new size
// (or -1 when a read or write failed).
template <typename Keep> off_t compact_records(int fd, off_t size, bool sparse, Keep &&keep)
{
    std::vector<AutoBlockEntry> out;
    off_t written = 0;
    bool ok = true;
    auto flush = [&] {
        ok = ok && vexo::write_at(fd, out.data(), out.size() * sizeof(AutoBlockEntry), written);
        written += static_cast<off_t>(out.size()) * vexo::kRecordBytes;
        out.clear();
    };
    // Records are written only below the part already read, so the pass
    // never overwrites what it has yet to read.
    auto visit = [&](std::span<AutoBlockEntry> chunk, off_t) {
        for (const AutoBlockEntry &e : chunk)
            if (keep(e))
                out.push_back(e);
        flush();
        return ok;
    };
    ScanBuffer buffer;
    if (vexo::scan_records(fd, size, sparse, buffer.records(), visit, [](off_t, off_t) {}) != vexo::Scan::Complete ||
        !ok)
        return -1;
    if (::ftruncate(fd, written) != 0)
        return -1;
    return written;
}

// An attempt file of more than kMaxAttemptRecords records is damaged or
// attacked: it is compacted to the records inside the window and, if still
// larger, the oldest are dropped so that the room records still to be placed
// fit within the bound. Returns the new size.
off_t compact_attempt_file(int fd, off_t size, bool sparse, int64_t now, int64_t window, size_t room)
{
    const size_t bound = static_cast<size_t>(vexo::kMaxAttemptRecords) - std::min<size_t>(room, 1024);
    // The bound's newest times, to find the cut if too many records are live.
    std::priority_queue<int32_t, std::vector<int32_t>, std::greater<>> newest;
    int64_t kept = 0;
    off_t compacted = compact_records(fd, size, sparse, [&](const AutoBlockEntry &e) {
        if (!vexo::attempts::inside_window(e, now, window))
            return false;
        kept++;
        newest.push(e.time);
        if (newest.size() > bound)
            newest.pop();
        return true;
    });
    if (compacted < 0)
        return size;
    VEXO_LOG("%s:%d Attempt file [%s] held %lld records, compacted to %lld", VEXO_ATTEMPT_PATH,
             static_cast<long long>(size / vexo::kRecordBytes), static_cast<long long>(kept));
    if (kept <= static_cast<int64_t>(bound))
        return compacted;
    // Keep every record newer than the cut and as many at the cut as fit.
    const int32_t cut = newest.top();
    int64_t at_cut = 0;
    for (; !newest.empty(); newest.pop())
        at_cut += newest.top() == cut ? 1 : 0;
    off_t trimmed = compact_records(fd, compacted, false, [&](const AutoBlockEntry &e) {
        if (e.time > cut)
            return true;
        if (e.time == cut && at_cut > 0) {
            at_cut--;
            return true;
        }
        return false;
    });
    VEXO_LOG("%s:%d Attempt file [%s] over its bound of %lld records, %lld oldest dropped", VEXO_ATTEMPT_PATH,
             static_cast<long long>(vexo::kMaxAttemptRecords), static_cast<long long>(kept - static_cast<int64_t>(bound)));
    return trimmed < 0 ? compacted : trimmed;
}

// The attempts to place: the pending ones first, then the new one; the
// pending ones inside the window count.
void queue_attempts(const vexo::pending::Snapshot &pending, const AutoBlockEntry &attempt, Tally &t)
{
    t.pending = &pending;
    for (const AutoBlockEntry &e : pending.attempts) {
        t.to_place.push_back(e);
        if (t.counts(e) && vexo::attempts::inside_window(e, t.now, t.window))
            t.count++;
    }
    t.to_place.push_back(attempt);
}

// One pass over the records of [0, size): counts, places into free slots and
// holes and writes the changes back; written turns false when a write fails.
vexo::Scan tally_file(int fd, off_t size, bool sparse, Tally &t, bool &written)
{
    auto visit = [&](std::span<AutoBlockEntry> chunk, off_t offset) {
        vexo::ChangedRecords changed(fd, chunk, offset);
        // Chosen outside the loop: the per-address pass stays as tight as it was.
        if (t.network != nullptr)
            tally_records(chunk, t, changed, [&](const AutoBlockEntry &e, std::string_view) {
                return t.network->matches(e);
            });
        else
            tally_records(chunk, t, changed,
                          [](const AutoBlockEntry &e, std::string_view a) { return vexo::same_address(e, a); });
        written = changed.flush() && written;
        return true;
    };
    auto hole = [&](off_t begin, off_t end) { written = place_in_hole(fd, begin, end, t) && written; };
    ScanBuffer buffer;
    return vexo::scan_records(fd, size, sparse, buffer.records(), visit, hole);
}

// The locked pass: merges the pending store, counts, places and appends.
// st is the status of the file when it was opened and locked.
int count_locked(int fd, struct stat &st, const AutoBlockEntry &attempt, Tally &t)
{
    vexo::pending::Merge merge;
    queue_attempts(merge.snapshot(), attempt, t);

    off_t size = st.st_size;
    bool sparse = vexo::may_have_holes(st);
    if (size / vexo::kRecordBytes > vexo::kMaxAttemptRecords) {
        size = compact_attempt_file(fd, size, sparse, t.now, t.window, t.to_place.size());
        sparse = false;
    }

    bool written = true;
    if (tally_file(fd, size, sparse, t, written) == vexo::Scan::Failed) {
        VEXO_LOG("%s:%d Fail to read [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
        return t.count; // the scan stopped; no append, the store is kept
    }
    if (!t.to_place.empty()) {
        // The size now, which a local user may have changed meanwhile.
        if (::fstat(fd, &st) == 0)
            size = st.st_size;
        written = append_records(fd, size, t.to_place) && written;
    }
    if (written)
        merge.commit();
    return t.count;
}

// Without the file: the attempt goes to the pending store and the count is
// the address's attempts as root sees them (the file read without its lock).
int count_pending(const AutoBlockEntry &attempt, const Tally &t)
{
    const bool stored = vexo::pending::add_attempt(attempt, t.now, t.window);
    if (t.network == nullptr)
        return vexo::attempts::count(t.address, t.now, t.window) + (stored ? 0 : 1);
    std::vector<AutoBlockEntry> all;
    vexo::attempts::list(all, t.now, t.window);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const AutoBlockEntry &e) {
               return t.network->matches(e);
           })) +
           (stored ? 0 : 1);
}

// Root trusts only a regular file of its own with one link: anything else
// may be a local user's file, or a link to one of root's files.
bool trusted(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0; }

// The threshold and the window of the counting; both 0 when the settings
// cannot be read.
struct Limits {
    int threshold = 0;
    int64_t window = 0; // seconds
};
Limits counting_limits()
{
    AutoBlockConf conf = {};
    if (VEXOAutoBlockConfGet(&conf) < 0) {
        VEXO_LOG("%s:%d Fail to get autoblock config. [0x%04X %s:%d]", VLIBCErrGet(), VLIBCErrorGetFile(),
                 VLIBCErrorGetLine());
        return {};
    }
    return {conf.attempts, int64_t{conf.attemptMinutes} * 60};
}

// The attempt file opened and locked for the counting (-1 on failure, the
// reason in the error slot), with its status under the lock in locked. A file
// treated as new is created, never truncated: a file that came into being
// since the status check (another reporter) or that exists but could not be
// examined keeps its records.
int open_attempt_file(struct stat &locked, vexo::WaitBudget &budget)
{
    struct stat st;
    int flags = O_RDWR | O_NOFOLLOW;
    if (::stat(VEXO_ATTEMPT_PATH, &st) < 0) {
        if (errno != ENOENT)
            VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
        flags |= O_CREAT;
    }
    int fd = vexo::open_record_file(VEXO_ATTEMPT_PATH, flags, LOCK_EX | LOCK_NB, {budget.left(), true, &locked});
    if (fd < 0 && VLIBCErrGet() == ERR_FILE_NOT_FOUND) // gone since the status check
        fd = vexo::open_record_file(VEXO_ATTEMPT_PATH, flags | O_CREAT, LOCK_EX | LOCK_NB,
                                    {budget.left(), true, &locked});
    budget.after(fd);
    return fd;
}

// Records one attempt of one resolved address; returns the count and the
// threshold to compare it with.
int record_attempt(const char *address, int *threshold, std::optional<vexo::net::NetworkMatch> *network,
                   vexo::WaitBudget &budget)
{
    int64_t now = std::time(nullptr);
    const Limits limits = counting_limits();
    *threshold = limits.threshold;

    AutoBlockEntry attempt{};
    attempt.time = static_cast<int32_t>(now);
    vexo::set_record_text(attempt, address);
    static const vexo::pending::Snapshot kNothingPending;
    Tally t{address, now, limits.window, 1, {}, &kNothingPending};
    const AutoBlockNetConf net = vexo::net::net_settings();
    *network = vexo::net::NetworkMatch::make(address, net.ipv4Prefix, net.ipv6Prefix);
    t.network = network->has_value() ? &**network : nullptr;

    struct stat locked;
    vexo::RecordFile file(open_attempt_file(locked, budget));
    if (file.get() < 0) {
        VEXO_LOG("%s:%d VEXOAutoBlockFileLock() failed!! szFile=[%s], vexoerr=[0x%04X]", VEXO_ATTEMPT_PATH,
                 VLIBCErrGet());
        return count_pending(attempt, t);
    }
    if (!trusted(locked)) {
        VEXO_LOG("%s:%d Attempt file [%s] is not root's own regular file; not written", VEXO_ATTEMPT_PATH);
        file.close();
        return count_pending(attempt, t);
    }
    return count_locked(file.get(), locked, attempt, t);
}

void handle_resolved(const ResolvedAddress &resolved, const char *service, bool privileged,
                     vexo::WaitBudget &budget)
{
    // The lookup's text (terminated by the lookup); its present form replaces it below.
    char address[sizeof resolved.addr];
    std::memcpy(address, resolved.addr, sizeof address);

    if (resolved.family != AF_INET && resolved.family != AF_INET6) {
        VEXO_LOG("%s:%d addr [%s] neither ipv4 nor ipv6 ip, addrType:[%d]", address, resolved.family);
        return;
    }
    // Counted, compared, cleared and blocked in its present form only.
    const vexo::PresentForm present(address);
    if (!present.ok) {
        VEXO_LOG("%s:%d addr [%s] is no numeric address, vexoerr=[0x%04X]", address, VLIBCErrGet());
        return;
    }
    if (vexo::is_loopback(present.form))
        return;
    std::memcpy(address, present.form, sizeof present.form);

    int threshold = 0;
    std::optional<vexo::net::NetworkMatch> network;
    int count = record_attempt(address, &threshold, &network, budget);
    if (threshold <= 0 || threshold > count)
        return;
    if (network)
        vexo::block_counted_network(*network, address, service, count, privileged, budget);
    else
        vexo::block_counted_address(address, service, count, privileged, budget, VEXO_HERE);
}

// privileged: the report comes from root itself, not through the tool on
// behalf of another user (calls/report.h); only then is a block it
// triggers shared with the site.
int report_failed_login(const char *address, const char *service, bool privileged)
{
    if (address == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The machine itself is never counted; a name that resolves to it is
    // sorted out below (or by the tool).
    if (const vexo::PresentForm present(address); present.ok && vexo::is_loopback(present.form))
        return 0;

    // Without root the attempt file and the database are out of reach: the
    // privileged tool records the report, given a service name it takes. A
    // NULL service ends its arguments.
    if (::geteuid() != 0) {
        const vexo::ServiceName name(service);
        return vexo::hand_over("--attempt", address, name.get(), VEXO_HERE) >= 0 ? 0 : -1;
    }

    const vexo::Resolved resolved(address);
    if (resolved.empty())
        return -1;
    // One wait for the attempt file's lock per report, whatever it takes.
    vexo::WaitBudget budget(vexo::kShortLockWait);
    for (const ResolvedAddress &r : resolved)
        handle_resolved(r, service, privileged, budget);
    return 0;
}

} // namespace

int vexo::report_failed_login_for(const char *address, const char *service, uid_t caller)
{
    return report_failed_login(address, service, caller == 0);
}

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFailLoginSetWithService(const char *address, const char *service)
try {
    return report_failed_login(address, service, true);
}
VEXO_BOUNDARY_CATCH(-1)
