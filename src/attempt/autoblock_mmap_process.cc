// The walker over record files: opens and locks the file, reads it with pread
// a chunk at a time and hands every live record that is inside the window and
// at or after the start offset to one action.
//
// The records handed to an action live in the walker's buffer, not in a
// mapping: another user may cut the world-writable attempt file short at any
// moment, and a read that comes back short just ends the walk. A record that
// an action changes (the clearing action, or a callback that writes into the
// record when the walk is writable: prot with PROT_WRITE on a descriptor
// opened for writing) is written back with pwrite at its offset, under the
// same lock. Holes of a sparse file hold only free slots and are not read, so
// a file stretched with truncate costs no more than its data. Memory use does
// not grow with the file. The lock is held for the whole walk, callbacks
// included.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>

#include "attempt/record_file.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace {

constexpr uint32_t kRecordSize = sizeof(AutoBlockEntry);
constexpr size_t kBufferRecords = 372; // 16 KB of stack

// The file is writable by every process, so an ip field may lack its NUL: the
// comparison never reads past the record's 40 bytes (a 40-character text
// equals a full field).
class Address {
public:
    Address(const char *text) noexcept : text_(text) {}
    bool matches(const AutoBlockEntry &e) const noexcept
    {
        constexpr size_t field = sizeof e.ip;
        const size_t n = text_.size();
        if (n < field)
            return vexo::same_address(e, text_);
        return n == field && std::memcmp(e.ip, text_.data(), n) == 0;
    }

private:
    std::string_view text_;
};

// What an action did to one record. CopyFailed: a record could not be
// written to the caller's descriptor, which ends the walk as failed.
enum class Outcome { Continue, Stop, Match, Changed, CopyFailed };

// The record copied to the caller's descriptor (the drop actions).
Outcome copy_record(int fd, const AutoBlockEntry &e)
{
    return ::write(fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e) ? Outcome::Continue : Outcome::CopyFailed;
}

// Each action is a small functor, so the record loop is instantiated per action
// and the per-record work is inlined rather than called through a pointer.
struct Callback {
    AutoBlockMmapCallback fn;
    int fd;
    void *arg;
    bool writable;
    Outcome operator()(AutoBlockEntry &e) const
    {
        AutoBlockEntry before;
        if (writable)
            before = e;
        const int r = fn(fd, &e, arg);
        // A change is kept even when the callback also stops the walk.
        if (writable && std::memcmp(&before, &e, sizeof e) != 0)
            return r == AUTOBLOCK_MMAP_CB_STOP ? Outcome::Stop : Outcome::Changed;
        if (r == AUTOBLOCK_MMAP_CB_STOP)
            return Outcome::Stop;
        return r == AUTOBLOCK_MMAP_CB_MATCH ? Outcome::Match : Outcome::Continue;
    }
};

struct DropAddress {
    Address address;
    int fd;
    Outcome operator()(AutoBlockEntry &e) const
    {
        if (address.matches(e))
            return Outcome::Match;
        return copy_record(fd, e);
    }
};

struct DropAddressList {
    const char *const *texts;
    int fd;
    Outcome operator()(AutoBlockEntry &e) const
    {
        for (const char *const *t = texts; *t != nullptr; t++)
            if (Address(*t).matches(e))
                return Outcome::Continue;
        return copy_record(fd, e);
    }
};

struct ClearAddress {
    Address address;
    Outcome operator()(AutoBlockEntry &e) const
    {
        if (!address.matches(e))
            return Outcome::Continue;
        std::memset(&e, 0, sizeof e);
        return Outcome::Changed;
    }
};

struct FindAddress {
    Address address;
    Outcome operator()(AutoBlockEntry &e) const
    {
        return address.matches(e) ? Outcome::Stop : Outcome::Continue;
    }
};

enum class Walk { Complete, Stopped, Failed };

template <typename Action>
Walk walk_file(const AutoBlockMmapParam &p, int file, off_t size, bool sparse, bool writable, Action action,
               bool &matched)
{
    const int64_t start = static_cast<uint32_t>(p.startOffset);
    const uint32_t window = static_cast<uint32_t>(p.windowSeconds);
    bool stopped = false;
    bool write_failed = false;
    bool copy_failed = false;
    auto visit = [&](std::span<AutoBlockEntry> chunk, off_t offset) {
        vexo::ChangedRecords changed(file, chunk, offset);
        for (size_t i = 0; i < chunk.size(); i++) {
            AutoBlockEntry &e = chunk[i];
            // The record at o is visited when its end, o + 44, reaches the start offset.
            if (offset + static_cast<off_t>(i + 1) * kRecordSize < start)
                continue;
            if (!vexo::is_live(e) || vexo::is_stale(e, window, p.now))
                continue;
            const Outcome r = action(e);
            if (r == Outcome::Changed || (r == Outcome::Stop && writable))
                changed.mark(i);
            if (r == Outcome::Match)
                matched = true;
            if (r == Outcome::CopyFailed)
                copy_failed = true;
            if (r == Outcome::Stop || r == Outcome::CopyFailed) {
                stopped = true;
                break;
            }
        }
        if (writable && !changed.flush())
            write_failed = true;
        return !stopped;
    };
    auto hole = [](off_t, off_t) {};
    // On the stack: the walk allocates nothing, whatever the file's size.
    AutoBlockEntry buffer[kBufferRecords];
    const vexo::Scan scan = vexo::scan_records(file, size, sparse, buffer, visit, hole);
    if (scan == vexo::Scan::Failed) {
        VEXO_LOG("%s:%d Fail to read [%s], errno=[%d/%m]", p.path, errno);
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return Walk::Failed;
    }
    if (write_failed || copy_failed) {
        VEXO_LOG("%s:%d Fail to write %s[%s], errno=[%d/%m]", copy_failed ? "the copy of " : "", p.path, errno);
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return Walk::Failed;
    }
    return stopped ? Walk::Stopped : Walk::Complete;
}

int bad_parameters(int line)
{
    syslog(LOG_ERR, "%s:%d Bad parameters", __FILE_NAME__, line);
    VLIBCErrSetEx(ERR_BAD_PARAMETERS, __FILE_NAME__, line);
    return -1;
}

// Whether the action exists and has what it needs; false after recording
// ERR_BAD_PARAMETERS.
bool action_takes(const AutoBlockMmapParam &p, int fd, const char *const *texts)
{
    bool ok = false;
    switch (p.action) {
    case AUTOBLOCK_MMAP_CALLBACK: // a missing routine would be called through NULL
        ok = p.callback != nullptr;
        break;
    case AUTOBLOCK_MMAP_DROP_IP_LIST:
        ok = fd >= 0 && texts != nullptr;
        break;
    // These compare with the first text, which must therefore exist.
    case AUTOBLOCK_MMAP_DROP_IP:
        ok = fd >= 0 && texts != nullptr && texts[0] != nullptr;
        break;
    case AUTOBLOCK_MMAP_CLEAR_IP:
    case AUTOBLOCK_MMAP_FIND_IP:
        ok = texts != nullptr && texts[0] != nullptr;
        break;
    default:
        break;
    }
    if (!ok)
        bad_parameters(__LINE__);
    return ok;
}

} // namespace

namespace vexo {

int walk_record_file(const AutoBlockMmapParam &p, int fd, void *arg, const OpenOptions &options)
{
    if (p.fileSize <= 0)
        return bad_parameters(__LINE__);

    // The file is opened and locked before the action is looked at.
    struct stat st;
    OpenOptions with_status = options;
    with_status.status = &st;
    vexo::RecordFile file(open_record_file(p.path, p.openFlags, p.lockOperation, with_status));
    if (file.get() < 0)
        return -1;

    const auto *texts = static_cast<const char *const *>(arg);
    if (!action_takes(p, fd, texts))
        return -1;

    // fileSize comes from a stat taken before the lock; the walk never goes
    // beyond the size the locked file had when it was opened, and ends early
    // if it shrinks.
    const bool sparse = may_have_holes(st);
    const off_t size = std::min<off_t>(static_cast<uint32_t>(p.fileSize), st.st_size);
    const int access = ::fcntl(file.get(), F_GETFL) & O_ACCMODE;
    const bool writable = (p.prot & PROT_WRITE) != 0 && (access == O_RDWR || access == O_WRONLY);

    bool matched = false;
    const auto walk_with = [&](auto action) {
        return walk_file(p, file.get(), size, sparse, writable, action, matched);
    };
    Walk walk = Walk::Complete;
    switch (p.action) {
    case AUTOBLOCK_MMAP_CALLBACK:
        walk = walk_with(Callback{p.callback, fd, arg, writable});
        break;
    case AUTOBLOCK_MMAP_DROP_IP:
        walk = walk_with(DropAddress{texts[0], fd});
        break;
    case AUTOBLOCK_MMAP_DROP_IP_LIST:
        walk = walk_with(DropAddressList{texts, fd});
        break;
    case AUTOBLOCK_MMAP_CLEAR_IP:
        walk = walk_with(ClearAddress{texts[0]});
        break;
    default:
        walk = walk_with(FindAddress{texts[0]});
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

} // namespace vexo

extern "C" VEXO_AUTOBLOCK_EXPORT int AutoBlockIMmapProcess(const AutoBlockMmapParam *param, int fd, void *arg)
try {
    if (param == nullptr)
        return bad_parameters(__LINE__);
    return vexo::walk_record_file(*param, fd, arg, vexo::OpenOptions{});
}
VEXO_BOUNDARY_CATCH(-1)
