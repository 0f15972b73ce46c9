// The walker over record files: opens and locks the file, maps it one chunk
// of AUTOBLOCK_CHUNK_RECORDS records at a time and hands every live record
// that is inside the window and at or after the start offset to one action.
//
// A chunk is 4096 records = 180224 bytes = 44 pages, so every chunk starts on
// a record boundary and at a page-aligned file offset; no record straddles two
// mappings. Only one chunk is mapped at a time, so memory use does not grow
// with the file. The lock is held for the whole walk, callbacks included.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace {

constexpr uint32_t kRecordSize = sizeof(AutoBlockEntry);
constexpr uint32_t kChunkBytes = AUTOBLOCK_CHUNK_RECORDS * kRecordSize;
static_assert(kChunkBytes == 180224 && kChunkBytes % 4096 == 0, "a chunk is 44 whole pages");

// The file is writable by every process, so an ip field may lack its NUL: the
// comparison never reads past the record's 40 bytes.
class Address {
public:
    explicit Address(const char *text) noexcept : text_(text) {}
    bool matches(const AutoBlockEntry &e) const noexcept
    {
        constexpr size_t field = sizeof e.ip;
        const size_t n = text_.size();
        return n <= field && std::memcmp(e.ip, text_.data(), n) == 0 && (n == field || e.ip[n] == '\0');
    }

private:
    std::string_view text_;
};

// Each action is a small functor, so the record loop is instantiated per action
// and the per-record work is inlined rather than called through a pointer.
struct Callback {
    AutoBlockMmapCallback fn;
    int fd;
    void *arg;
    int operator()(AutoBlockEntry &e) const { return fn(fd, &e, arg); }
};

struct DropAddress {
    Address address;
    int fd;
    int operator()(AutoBlockEntry &e) const
    {
        if (address.matches(e))
            return AUTOBLOCK_MMAP_CB_MATCH;
        [[maybe_unused]] ssize_t n = ::write(fd, &e, sizeof e);
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    }
};

struct DropAddressList {
    const char *const *texts;
    int fd;
    int operator()(AutoBlockEntry &e) const
    {
        for (const char *const *t = texts; *t != nullptr; t++)
            if (Address(*t).matches(e))
                return AUTOBLOCK_MMAP_CB_CONTINUE;
        [[maybe_unused]] ssize_t n = ::write(fd, &e, sizeof e);
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    }
};

struct ClearAddress {
    Address address;
    int operator()(AutoBlockEntry &e) const
    {
        if (address.matches(e))
            std::memset(&e, 0, sizeof e);
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    }
};

struct FindAddress {
    Address address;
    int operator()(AutoBlockEntry &e) const
    {
        return address.matches(e) ? AUTOBLOCK_MMAP_CB_STOP : AUTOBLOCK_MMAP_CB_CONTINUE;
    }
};

bool is_live(const AutoBlockEntry &e)
{
    return e.time != 0 && e.ip[0] != '\0';
}

// time + window <= now on unsigned 32-bit numbers, the sum wrapping, so that
// times near the 32-bit limit neither overflow nor change the answer.
bool is_stale(const AutoBlockEntry &e, uint32_t window, uint32_t now)
{
    return window != 0 && static_cast<uint32_t>(e.time) + window <= now;
}

enum class Walk { Complete, Stopped, Failed };

template <typename Action>
Walk walk_chunks(const AutoBlockMmapParam &p, int file, uint32_t size, Action action, bool &matched)
{
    const uint32_t start = static_cast<uint32_t>(p.startOffset);
    const uint32_t window = static_cast<uint32_t>(p.windowSeconds);
    const uint32_t now = static_cast<uint32_t>(p.now);
    uint32_t offset = 0;
    while (offset < size) {
        const uint32_t left = size - offset;
        const uint32_t length = left >= kChunkBytes ? kChunkBytes : left;
        const uint32_t records = length / kRecordSize;
        if (records == 0)
            break; // a tail shorter than one record
        if (start > offset + length) {
            offset += length;
            continue;
        }
        vexo::Mapping chunk(::mmap(nullptr, length, p.prot, p.mapFlags, file, static_cast<off_t>(offset)), length);
        if (!chunk.ok()) {
            VEXO_LOG("%s:%d mmap() failed!! errno=[%d/%m]", errno);
            VEXO_SET_ERROR(ERR_MMAP_FAILED);
            return Walk::Failed;
        }
        // Record j of the chunk ends at offset + 44 (j + 1); the first one
        // visited is the first whose end is at least the start offset.
        const uint32_t first = start > offset + kRecordSize ? (start - offset + kRecordSize - 1) / kRecordSize - 1 : 0;
        std::span<AutoBlockEntry> entries(static_cast<AutoBlockEntry *>(chunk.get()), records);
        for (AutoBlockEntry &e : entries.subspan(first)) {
            if (!is_live(e) || is_stale(e, window, now))
                continue;
            const int r = action(e);
            if (r == AUTOBLOCK_MMAP_CB_STOP)
                return Walk::Stopped;
            if (r == AUTOBLOCK_MMAP_CB_MATCH)
                matched = true;
        }
        offset += length;
    }
    return Walk::Complete;
}

int bad_parameters(int line)
{
    syslog(LOG_ERR, "%s:%d Bad parameters", __FILE_NAME__, line);
    VLIBCErrSetEx(ERR_BAD_PARAMETERS, __FILE_NAME__, line);
    return -1;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int AutoBlockIMmapProcess(const AutoBlockMmapParam *param, int fd, void *arg)
try {
    if (param == nullptr || param->fileSize <= 0)
        return bad_parameters(__LINE__);
    const AutoBlockMmapParam &p = *param;

    // The file is opened and locked before the action is looked at.
    vexo::RecordFile file(VEXOAutoBlockFileOpen(p.path, p.openFlags, p.lockOperation));
    if (file.get() < 0)
        return -1;

    const auto *texts = static_cast<const char *const *>(arg);
    switch (p.action) {
    case AUTOBLOCK_MMAP_CALLBACK: // a missing routine would be called through NULL
        if (p.callback == nullptr)
            return bad_parameters(__LINE__);
        break;
    case AUTOBLOCK_MMAP_DROP_IP_LIST:
        if (fd < 0 || texts == nullptr)
            return bad_parameters(__LINE__);
        break;
    // These compare with the first text, which must therefore exist.
    case AUTOBLOCK_MMAP_DROP_IP:
        if (fd < 0 || texts == nullptr || texts[0] == nullptr)
            return bad_parameters(__LINE__);
        break;
    case AUTOBLOCK_MMAP_CLEAR_IP:
    case AUTOBLOCK_MMAP_FIND_IP:
        if (texts == nullptr || texts[0] == nullptr)
            return bad_parameters(__LINE__);
        break;
    default:
        return bad_parameters(__LINE__);
    }

    // fileSize comes from a stat taken before the lock. Mapping pages past the
    // end of the file would raise SIGBUS in the host on first touch, so the
    // walk never goes beyond the size the locked file has now.
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
        VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", p.path, errno);
        VEXO_SET_ERROR(ERR_STAT_FAILED);
        return -1;
    }
    uint32_t size = static_cast<uint32_t>(p.fileSize);
    if (st.st_size < static_cast<off_t>(size))
        size = static_cast<uint32_t>(st.st_size);

    bool matched = false;
    Walk walk = Walk::Complete;
    switch (p.action) {
    case AUTOBLOCK_MMAP_CALLBACK:
        walk = walk_chunks(p, file.get(), size, Callback{p.callback, fd, arg}, matched);
        break;
    case AUTOBLOCK_MMAP_DROP_IP:
        walk = walk_chunks(p, file.get(), size, DropAddress{Address(texts[0]), fd}, matched);
        break;
    case AUTOBLOCK_MMAP_DROP_IP_LIST:
        walk = walk_chunks(p, file.get(), size, DropAddressList{texts, fd}, matched);
        break;
    case AUTOBLOCK_MMAP_CLEAR_IP:
        walk = walk_chunks(p, file.get(), size, ClearAddress{Address(texts[0])}, matched);
        break;
    default:
        walk = walk_chunks(p, file.get(), size, FindAddress{Address(texts[0])}, matched);
        break;
    }
    switch (walk) {
    case Walk::Failed:
        return -1;
    case Walk::Stopped:
        return 1;
    case Walk::Complete:
        break;
    }
    if (p.action == AUTOBLOCK_MMAP_DROP_IP)
        return matched ? 0 : 1;
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
