// The check side of the lists snapshot (db/snapshot.h): plain system calls,
// no SQLite, so a check that the snapshot answers never needs libsqlite3.
// Every descriptor is opened with O_CLOEXEC and closed before the call
// returns; nothing is kept between calls.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/file_io.h"
#include "core/paths.h"
#include "db/file_guard.h"
#include "db/snapshot.h"
#include "vexoautoblock.h"

namespace vexo {

namespace {

// SQLite's lock bytes: the pending byte, the reserved byte, then the range of
// shared locks. A writer holds a write lock on one of them from its first
// write to its commit.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kLockBytes = 2 + 510;

constexpr size_t kDbHeader = 100;

uint32_t big_endian32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Another process holds a write lock on one of SQLite's lock bytes. Locks of
// this process never show here; file_guard keeps those out.
bool write_locked(int fd)
{
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kPendingByte;
    lock.l_len = kLockBytes;
    return ::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

} // namespace

bool read_db_state(DbState &state, bool forCheck, int idle) noexcept
{
    RawDbAccess access(idle);
    if (!access.allowed())
        return false;
    UniqueFd fd(::open(VEXO_DB_PATH, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t{kDbHeader})
        return false;
    unsigned char header[kDbHeader];
    if (!read_at(fd.get(), header, sizeof header, 0) || std::memcmp(header, "SQLite format 3", 16) != 0)
        return false;
    if (header[18] != 1 || header[19] != 1) // 2: WAL, whose commits leave the counter alone
        return false;
    if (forCheck && write_locked(fd.get()))
        return false;
    state = DbState{static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec),
                    big_endian32(header + 24),
                    big_endian32(header + 40)};
    return true;
}

bool open_snapshot(UniqueFd &fd, struct stat &st, bool forWrite) noexcept
{
    fd.reset(::open(VEXO_SNAPSHOT_PATH, (forWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

bool header_fits(const SnapshotHeader &h, uint64_t fileSize) noexcept
{
    // The sizes are bounded first, so the layout's arithmetic cannot wrap.
    constexpr uint64_t kMaxEntries = uint64_t{1} << 40;
    return std::memcmp(h.magic, kSnapshotMagic, sizeof h.magic) == 0 && h.version == kSnapshotVersion &&
           h.sequence % 2 == 0 && h.fileSize == fileSize && h.slotCount != 0 && h.slotCount < kMaxEntries &&
           h.spanCapacity < kMaxEntries && h.spanCapacity % kSpanFence == 0 &&
           h.current.spanCount <= h.spanCapacity && h.durable.spanCount <= h.spanCapacity &&
           snapshot_size(h.slotCount, h.spanCapacity) == fileSize;
}

namespace {

// Read once: the boot does not change while the process lives, and a child
// of fork inherits the parent's, which is its own too. Held in atomics, so
// threads that read it at once only both store the same value, and no lock
// can be left taken in a child.
std::atomic<int> bootState{0}; // 0 not read yet, 1 read, 2 unreadable
std::atomic<uint64_t> bootHalves[2];

int read_boot_id() noexcept
{
    UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    char text[36] = {};
    if (fd.get() < 0 || !read_at(fd.get(), text, sizeof text, 0))
        return 2;
    uint64_t halves[2] = {};
    int n = 0;
    for (char c : text) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0 || n == 32)
            continue;
        halves[n / 16] = halves[n / 16] << 4 | static_cast<uint64_t>(v);
        n++;
    }
    if (n != 32)
        return 2;
    bootHalves[0].store(halves[0]);
    bootHalves[1].store(halves[1]);
    return 1;
}

} // namespace

bool boot_id(uint8_t out[16]) noexcept
{
    int state = bootState.load();
    if (state == 0) {
        state = read_boot_id();
        bootState.store(state);
    }
    if (state != 1)
        return false;
    const uint64_t halves[2] = {bootHalves[0].load(), bootHalves[1].load()};
    std::memcpy(out, halves, 16);
    return true;
}

const SnapshotMark &mark_of_this_boot(const SnapshotHeader &h) noexcept
{
    uint8_t boot[16];
    return boot_id(boot) && std::memcmp(boot, h.bootId, 16) == 0 ? h.current : h.durable;
}

namespace {

// The database's state, when a snapshot may answer for it at all. A legacy
// deny file waits for the migration that the next open of the database
// runs; only SQLite's path does that.
bool database_settled(DbState &now) noexcept
{
    struct stat st;
    if (::stat(VEXO_LEGACY_DENY_PATH, &st) == 0 || errno != ENOENT)
        return false;
    return read_db_state(now, true);
}

bool slot_empty(const SnapshotSlot &s)
{
    static constexpr SnapshotSlot kEmpty{};
    return std::memcmp(&s, &kEmpty, sizeof s) == 0;
}

} // namespace

bool SnapshotReader::open() noexcept
{
    DbState now;
    struct stat st;
    if (!database_settled(now) || !open_snapshot(fd_, st))
        return false;
    if (!read_at(fd_.get(), &header_, sizeof header_, 0) ||
        !header_fits(header_, static_cast<uint64_t>(st.st_size))) {
        fd_.reset();
        return false;
    }
    // The durable mark first: it needs no boot id.
    const SnapshotMark *mark = header_.durable.db == now ? &header_.durable : &mark_of_this_boot(header_);
    if (!(mark->db == now)) {
        fd_.reset();
        return false;
    }
    spanCount_ = mark->spanCount;
    return true;
}

int SnapshotReader::status(const uint8_t address[16]) noexcept
{
    if (fd_.get() < 0)
        return -1;
    // Linear probing: the row is in the run from its home slot to the first
    // empty one. A slot whose checksum does not hold is a torn write.
    uint64_t at = slot_home(address, header_.slotCount);
    SnapshotSlot run[kProbeRun];
    for (uint64_t seen = 0; seen < header_.slotCount;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>({kProbeRun, header_.slotCount - at,
                                                                 header_.slotCount - seen}));
        if (!read_at(fd_.get(), run, n * sizeof(SnapshotSlot),
                     static_cast<off_t>(kSlotsOffset + at * sizeof(SnapshotSlot))))
            return -1;
        for (uint32_t i = 0; i < n; i++) {
            const SnapshotSlot &s = run[i];
            if (slot_empty(s))
                return AUTOBLOCK_STATUS_NONE;
            if (s.check != slot_check(s) || (s.state != kSlotLive && s.state != kSlotRemoved))
                return -1;
            if (std::memcmp(s.address, address, 16) == 0)
                return s.state == kSlotLive ? getStatusCode(s.deny, s.expireTime) : AUTOBLOCK_STATUS_NONE;
        }
        seen += n;
        at = (at + n) % header_.slotCount;
    }
    return AUTOBLOCK_STATUS_NONE;
}

bool SnapshotReader::coverage(const uint8_t address[16], bool *allow, bool *deny) noexcept
{
    *allow = *deny = false;
    if (fd_.get() < 0)
        return false;
    const uint64_t count = spanCount_;
    if (count == 0)
        return true;
    // The last fence not above the address names the run of spans that can
    // hold it: the spans are disjoint and in Start order, so only the one
    // with the greatest Start not above the address can.
    std::vector<std::array<uint8_t, 16>> fences((count + kSpanFence - 1) / kSpanFence);
    if (!read_at(fd_.get(), fences.data(), fences.size() * 16,
                 static_cast<off_t>(fences_offset(header_.slotCount, header_.spanCapacity))))
        return false;
    const std::array<uint8_t, 16> *a = reinterpret_cast<const std::array<uint8_t, 16> *>(address);
    auto after = std::upper_bound(fences.begin(), fences.end(), *a);
    if (after == fences.begin())
        return true; // below the first span
    const uint64_t first = (static_cast<uint64_t>(after - fences.begin()) - 1) * kSpanFence;
    const uint64_t n = std::min<uint64_t>(kSpanFence, count - first);
    SnapshotSpan spans[kSpanFence];
    if (!read_at(fd_.get(), spans, n * sizeof(SnapshotSpan),
                 static_cast<off_t>(spans_offset(header_.slotCount) + first * sizeof(SnapshotSpan))))
        return false;
    const SnapshotSpan *span = nullptr;
    for (uint64_t i = 0; i < n && std::memcmp(spans[i].start, address, 16) <= 0; i++)
        span = &spans[i];
    if (span == nullptr || std::memcmp(address, span->end, 16) > 0)
        return true;
    // As the check on SQLite reads them: a kind is live when its latest
    // expiry is (db/net_store.h).
    *allow = (span->has & kSpanAllow) != 0 && getStatusCode(0, span->allowExpire) != AUTOBLOCK_STATUS_NONE;
    *deny = (span->has & kSpanDeny) != 0 && getStatusCode(0, span->denyExpire) != AUTOBLOCK_STATUS_NONE;
    return true;
}

bool SnapshotReader::unchanged() noexcept
{
    uint64_t sequence = 0;
    return fd_.get() >= 0 &&
           read_at(fd_.get(), &sequence, sizeof sequence, offsetof(SnapshotHeader, sequence)) &&
           sequence == header_.sequence;
}

} // namespace vexo
