// Internal helpers shared by everything that reads or writes record files
// (the attempt file, the legacy deny file, files named through the record
// interface): the bounded locked open and its lock wait, the walk's
// parameters, the record tests and the one address comparison, and the
// chunked pread scan that skips holes and writes back changed records.
//
// Record files are read and written with pread/pwrite, never mapped: the
// attempt file is writable by every local user, and a mapping that another
// user cuts short with ftruncate would kill the host with SIGBUS. A file that
// shrinks under a scan simply ends it (a short read).
#ifndef VEXO_ATTEMPT_RECORD_FILE_H
#define VEXO_ATTEMPT_RECORD_FILE_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "calls/attempts.h"
#include "core/file_io.h"
#include "vexoautoblock.h"

namespace vexo {

using Micros = std::chrono::microseconds;

// How long a lock may be waited for: the exported open keeps its ~30 s; the
// counting, the block's reset and the database's look at the legacy file
// give up after about a second (root's counting then uses the pending store).
constexpr Micros kRecordLockWait = std::chrono::seconds(30);
constexpr Micros kShortLockWait = std::chrono::seconds(1);

constexpr off_t kRecordBytes = off_t{sizeof(AutoBlockEntry)};
// A record dated further ahead than this is stale: a forged time near the
// 32-bit limit would otherwise keep an address's records counting for ever.
constexpr int64_t kFutureSlackSeconds = 60;
// More records than this in the attempt file is damage (or an attack): the
// root counting compacts the file back under the bound.
constexpr int64_t kMaxAttemptRecords = 1048576;

struct OpenOptions {
    Micros wait = kRecordLockWait;
    bool links_fail_at_once = false;  // ELOOP ends the wait at once (the counting's own open)
    struct stat *status = nullptr;    // receives the open file's status when given
};

// VEXOAutoBlockFileOpen with an explicit bound; the same codes and messages.
// Non-regular files (FIFO, device, directory, socket) fail at once with
// ERR_STAT_FAILED. The descriptor is closed with VEXOAutoBlockFileClose.
int open_record_file(const char *path, int flags, int lock_operation, const OpenOptions &options);

// The one pause of every lock wait of the library (tests interpose it).
void lock_wait_pause(Micros duration) noexcept;

// The pauses of one bounded lock wait: they start at a microsecond and double
// up to 2 ms, so a lock its holder releases is taken again almost at once.
// The bound is counted both in pauses asked for and on the monotonic clock,
// whichever runs out first.
class LockWait {
public:
    explicit LockWait(Micros bound) noexcept : bound_(bound), start_(std::chrono::steady_clock::now()) {}
    bool spent() const noexcept
    {
        return paused_ >= bound_ || std::chrono::steady_clock::now() - start_ >= bound_;
    }
    bool waited() const noexcept { return paused_.count() > 0; }
    void pause() noexcept
    {
        lock_wait_pause(next_);
        paused_ += next_;
        next_ = std::min(next_ * 2, Micros{2000});
    }

private:
    Micros bound_;
    std::chrono::steady_clock::time_point start_;
    Micros paused_{0};
    Micros next_{1};
};

// The lock waits of one report share one bound: a report waits about a
// second in all, however many steps it takes (counting, the block's reset,
// further resolved addresses); a step that finds the bound spent tries
// once and then goes to the pending store.
class WaitBudget {
public:
    explicit WaitBudget(Micros bound) noexcept : end_(std::chrono::steady_clock::now() + bound) {}
    Micros left() const noexcept
    {
        if (spent_)
            return Micros{0};
        const auto rest = std::chrono::duration_cast<Micros>(end_ - std::chrono::steady_clock::now());
        return std::max(rest, Micros{0});
    }
    // Called when a wait ran out (the lock wait counts pauses as well as
    // the clock): nothing is left.
    void spend() noexcept { spent_ = true; }
    // Spends what is left when the step that used it failed for the lock.
    void after(int rc) noexcept
    {
        if (rc < 0 && VLIBCErrGet() == ERR_LOCK_RETRY_EXCEEDED)
            spend();
    }

private:
    std::chrono::steady_clock::time_point end_;
    bool spent_ = false;
};

// The walker with an explicit lock bound (AutoBlockIMmapProcess uses 30 s).
int walk_record_file(const AutoBlockMmapParam &param, int fd, void *arg, const OpenOptions &options);

// The parameters of a walk over the first size bytes of the record file at
// path: a read under a shared lock that hands each record to callback, or a
// clearing of one address under an exclusive lock (the file must not be a
// link). window is the staleness window in seconds, 0 for none.
enum class WalkKind { Read, Clear };
inline AutoBlockMmapParam walk_param(WalkKind kind, const char *path, off_t size, int32_t now, int32_t window,
                                     AutoBlockMmapCallback callback = nullptr)
{
    const bool read = kind == WalkKind::Read;
    AutoBlockMmapParam param = {};
    param.prot = read ? PROT_READ : PROT_READ | PROT_WRITE;
    param.mapFlags = MAP_SHARED;
    param.action = read ? AUTOBLOCK_MMAP_CALLBACK : AUTOBLOCK_MMAP_CLEAR_IP;
    param.lockOperation = read ? LOCK_SH | LOCK_NB : LOCK_EX | LOCK_NB;
    param.openFlags = read ? O_RDONLY : O_RDWR | O_NOFOLLOW;
    param.fileSize = static_cast<int32_t>(static_cast<uint32_t>(size));
    param.startOffset = 0;
    param.now = now;
    param.windowSeconds = window;
    param.path = path;
    param.callback = callback;
    return param;
}

// Live: time and text set.
inline bool is_live(const AutoBlockEntry &e) { return e.time != 0 && e.ip[0] != '\0'; }

// Dated more than a minute after now.
inline bool is_future(const AutoBlockEntry &e, int64_t now) { return int64_t{e.time} > now + kFutureSlackSeconds; }

// Stale for a walk: time + window <= now on unsigned 32-bit numbers, the sum
// wrapping, so that times near the 32-bit limit neither overflow nor change
// the answer (a window of 0: nothing is stale by age); and a record dated
// more than a minute after now, whatever the window.
inline bool is_stale(const AutoBlockEntry &e, uint32_t window, int32_t now)
{
    if (is_future(e, now))
        return true;
    if (window == 0) [[unlikely]] // nothing ages: rare outside the legacy record reader
        return false;
    return static_cast<uint32_t>(e.time) + window <= static_cast<uint32_t>(now);
}

// Whether the record holds address, never reading past the 40 bytes of the
// field: the file is writable by everybody, so a record need not be
// terminated, and a text of 40 characters equals a field it fills whole.
// The terminator is tested first (most other addresses differ in length),
// then eight bytes at a time: this runs for every record of every report.
inline bool same_address(const AutoBlockEntry &e, std::string_view address)
{
    const size_t n = address.size();
    if (n >= sizeof e.ip) [[unlikely]]
        return n == sizeof e.ip && std::memcmp(e.ip, address.data(), n) == 0;
    if (e.ip[n] != '\0')
        return false;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t a, b;
        std::memcpy(&a, e.ip + k, 8);
        std::memcpy(&b, address.data() + k, 8);
        if (a != b)
            return false;
    }
    for (; k < n; k++)
        if (e.ip[k] != address[k])
            return false;
    return true;
}

// Writes text into a record's field cut to 39 characters, as every record
// is written: the field stays terminated.
inline void set_record_text(AutoBlockEntry &e, std::string_view text)
{
    const size_t n = std::min(text.size(), sizeof e.ip - 1);
    std::memcpy(e.ip, text.data(), n);
    e.ip[n] = '\0';
}

// Records of one chunk changed by a scan, kept as runs of neighbouring
// indices so that they go back to the file in as few writes as possible.
// Fixed capacity, so a scan allocates nothing: a full list is written early.
class ChangedRecords {
public:
    ChangedRecords(int fd, std::span<const AutoBlockEntry> chunk, off_t offset) noexcept
        : fd_(fd), chunk_(chunk), offset_(offset)
    {
    }
    void mark(size_t index) noexcept
    {
        if (count_ > 0 && runs_[count_ - 1].second == index) {
            runs_[count_ - 1].second = index + 1;
            return;
        }
        if (count_ == kRuns)
            flush();
        runs_[count_++] = {index, index + 1};
    }
    // Writes the marked records; false once any write failed.
    bool flush() noexcept;

private:
    static constexpr size_t kRuns = 32;
    int fd_;
    std::span<const AutoBlockEntry> chunk_;
    off_t offset_;
    std::pair<size_t, size_t> runs_[kRuns];
    size_t count_ = 0;
    bool ok_ = true;
};

enum class Scan { Complete, Stopped, Failed };

// Reads the whole records of [begin, size) (begin a record boundary, 0
// unless given) with pread into buffer, chunk by chunk, and hands each chunk to visit(std::span<AutoBlockEntry>, off_t
// offset) -> bool (false stops the scan). Runs of whole records that lie in a
// hole of a sparse file are not read: hole(off_t begin, off_t end) is told of
// them instead, every record there being a free slot. A short read (the file
// shrank) ends the scan as complete after the whole records it returned; a
// failed read gives Failed with errno set.
//
// Holes are looked for only in a file with fewer blocks than its size needs
// (sparse is st_blocks * 512 < st_size); any other file is read straight.
inline bool may_have_holes(const struct stat &st) { return st.st_blocks * 512 < st.st_size; }

template <typename Visit, typename Hole>
Scan scan_records(int fd, off_t size, bool sparse, std::span<AutoBlockEntry> buffer, Visit &&visit, Hole &&hole,
                  off_t begin = 0)
{
    const off_t whole = size - size % kRecordBytes;
    const off_t most = static_cast<off_t>(buffer.size()) * kRecordBytes;
    off_t pos = begin;
    while (pos < whole) {
        // The next data at or after pos, aligned down to its record; where
        // holes cannot be asked for, everything is data.
        off_t data = sparse ? ::lseek(fd, pos, SEEK_DATA) : pos;
        if (data < 0)
            data = errno == ENXIO ? whole : pos;
        data = std::max(pos, data - data % kRecordBytes);
        if (data >= whole) {
            hole(pos, whole);
            break;
        }
        if (data > pos)
            hole(pos, data);
        off_t end = sparse ? ::lseek(fd, data, SEEK_HOLE) : whole;
        if (end < 0 || end > whole)
            end = whole;
        end = std::min(whole, end + (kRecordBytes - end % kRecordBytes) % kRecordBytes);
        if (end <= data)
            end = std::min(whole, data + kRecordBytes);
        for (pos = data; pos < end;) {
            const auto want = static_cast<size_t>(std::min(end - pos, most));
            ssize_t got = ::pread(fd, buffer.data(), want, pos);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return Scan::Failed;
            }
            const size_t records = static_cast<size_t>(got) / sizeof(AutoBlockEntry);
            if (records > 0 && !visit(buffer.first(records), pos))
                return Scan::Stopped;
            if (static_cast<size_t>(got) < want)
                return Scan::Complete; // the file shrank under the scan
            pos += static_cast<off_t>(want);
        }
    }
    return Scan::Complete;
}

} // namespace vexo

#endif
