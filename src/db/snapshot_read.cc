// The check side of the lists snapshot (db/snapshot.h): plain system calls,
// no SQLite, so a check that the snapshot answers never needs libsqlite3.
// Every descriptor is opened with O_CLOEXEC and closed before the call
// returns; nothing is kept between calls.
#include <algorithm>
#include <array>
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
                    0};
    return true;
}

bool open_snapshot(UniqueFd &fd, struct stat &st) noexcept
{
    fd.reset(::open(VEXO_SNAPSHOT_PATH, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

bool header_names(const SnapshotHeader &h, const DbState &at, uint64_t fileSize) noexcept
{
    return std::memcmp(h.magic, kSnapshotMagic, sizeof h.magic) == 0 && h.version == kSnapshotVersion &&
           h.fileSize == fileSize && h.db == at;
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

// param buckets, a power of two; the table of bucket starts and the entries
// fill the section exactly.
bool addresses_fit(const SnapshotSection &s)
{
    return s.param != 0 && (s.param & (s.param - 1)) == 0 && s.count <= s.length / sizeof(SnapshotAddress) &&
           s.length == (uint64_t{s.param} + 1) * sizeof(uint32_t) + s.count * sizeof(SnapshotAddress);
}

// count spans, then one fence per kSpanFence of them.
bool networks_fit(const SnapshotSection &s)
{
    return s.count <= s.length / sizeof(SnapshotSpan) && s.param == (s.count + kSpanFence - 1) / kSpanFence &&
           s.length == s.count * sizeof(SnapshotSpan) + uint64_t{s.param} * 16;
}

} // namespace

bool SnapshotReader::open() noexcept
{
    DbState now;
    struct stat st;
    if (!database_settled(now) || !open_snapshot(fd_, st))
        return false;
    struct {
        SnapshotHeader header;
        SnapshotSection sections[kMaxSections];
    } head{};
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize < sizeof head.header ||
        !read_at(fd_.get(), &head, std::min<uint64_t>(sizeof head, fileSize), 0))
        return false;
    const SnapshotHeader &h = head.header;
    if (!header_names(h, now, fileSize) || h.sectionCount > kMaxSections ||
        sizeof h + h.sectionCount * sizeof(SnapshotSection) > fileSize)
        return false;
    return take_sections({head.sections, h.sectionCount}, fileSize);
}

bool SnapshotReader::take_sections(std::span<const SnapshotSection> sections, uint64_t fileSize) noexcept
{
    constexpr uint32_t kBoth = 1u << kSectionAddresses | 1u << kSectionNetworks;
    uint32_t seen = 0;
    for (const SnapshotSection &s : sections) {
        if (s.offset > fileSize || s.length > fileSize - s.offset)
            return false;
        // A kind not known here may change answers.
        const bool addresses = s.kind == kSectionAddresses;
        if (addresses ? !addresses_fit(s) : s.kind != kSectionNetworks || !networks_fit(s))
            return false;
        if ((seen & 1u << s.kind) != 0)
            return false;
        seen |= 1u << s.kind;
        (addresses ? addresses_ : networks_) = s;
    }
    return seen == kBoth;
}

int SnapshotReader::status(const char *present) noexcept
{
    const std::string_view ip(present);
    if (fd_.get() < 0 || ip.size() >= sizeof(SnapshotAddress::ip))
        return fd_.get() < 0 ? -1 : AUTOBLOCK_STATUS_NONE; // no row can hold a longer text
    const uint32_t bucket = fnv1a(ip) & (addresses_.param - 1);
    uint32_t range[2];
    if (!read_at(fd_.get(), range, sizeof range,
                   static_cast<off_t>(addresses_.offset + uint64_t{bucket} * sizeof(uint32_t))))
        return -1;
    if (range[0] > range[1] || range[1] > addresses_.count)
        return -1;
    const uint64_t entries = addresses_.offset + (uint64_t{addresses_.param} + 1) * sizeof(uint32_t);
    SnapshotAddress batch[16];
    for (uint32_t at = range[0]; at < range[1];) {
        const uint32_t n = std::min<uint32_t>(range[1] - at, 16);
        if (!read_at(fd_.get(), batch, n * sizeof(SnapshotAddress),
                       static_cast<off_t>(entries + uint64_t{at} * sizeof(SnapshotAddress))))
            return -1;
        for (uint32_t i = 0; i < n; i++)
            if (::strnlen(batch[i].ip, sizeof batch[i].ip) == ip.size() &&
                std::memcmp(batch[i].ip, ip.data(), ip.size()) == 0)
                return getStatusCode(batch[i].deny, batch[i].expireTime);
        at += n;
    }
    return AUTOBLOCK_STATUS_NONE;
}

bool SnapshotReader::coverage(const uint8_t address[16], bool *allow, bool *deny) noexcept
{
    *allow = *deny = false;
    if (fd_.get() < 0)
        return false;
    if (networks_.count == 0)
        return true;
    // The last fence not above the address names the run of spans that can
    // hold it: the spans are disjoint and in Start order, so only the one
    // with the greatest Start not above the address can.
    const uint64_t fenceAt = networks_.offset + networks_.count * sizeof(SnapshotSpan);
    std::vector<std::array<uint8_t, 16>> fences(networks_.param);
    if (!read_at(fd_.get(), fences.data(), fences.size() * 16, static_cast<off_t>(fenceAt)))
        return false;
    const std::array<uint8_t, 16> *a = reinterpret_cast<const std::array<uint8_t, 16> *>(address);
    auto after = std::upper_bound(fences.begin(), fences.end(), *a);
    if (after == fences.begin())
        return true; // below the first span
    const uint64_t run = static_cast<uint64_t>(after - fences.begin()) - 1;
    const uint64_t first = run * kSpanFence;
    const uint64_t n = std::min<uint64_t>(kSpanFence, networks_.count - first);
    SnapshotSpan spans[kSpanFence];
    if (!read_at(fd_.get(), spans, n * sizeof(SnapshotSpan),
                   static_cast<off_t>(networks_.offset + first * sizeof(SnapshotSpan))))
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

} // namespace vexo
