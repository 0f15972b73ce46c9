// Named for its export AutoBlockIMmapProcess, a name callers link against:
// it keeps the "mmap" although nothing is mapped any more.
//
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

constexpr size_t kBufferRecords = 372; // 16 KB of stack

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

// The address actions compare with vexo::same_address: the file is
// writable by every process, so a field may lack its NUL.
struct DropAddress {
    std::string_view address;
    int fd;
    Outcome operator()(AutoBlockEntry &e) const
    {
        if (vexo::same_address(e, address))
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
            if (vexo::same_address(e, *t))
                return Outcome::Continue;
        return copy_record(fd, e);
    }
};

struct ClearAddress {
    std::string_view address;
    Outcome operator()(AutoBlockEntry &e) const
    {
        if (!vexo::same_address(e, address))
            return Outcome::Continue;
        std::memset(&e, 0, sizeof e);
        return Outcome::Changed;
    }
};

struct FindAddress {
    std::string_view address;
    Outcome operator()(AutoBlockEntry &e) const
    {
        return vexo::same_address(e, address) ? Outcome::Stop : Outcome::Continue;
    }
};

enum class Walk { Complete, Stopped, Failed };

// The locked file a walk reads: its descriptor, the size walked, whether it
// may hold holes and whether changed records are written back.
struct WalkedFile {
    int fd;
    off_t size;
    bool sparse;
    bool writable;
};

// The index of the first record of a chunk at offset that the walk visits:
// the record at o is visited when its end, o + 44, reaches the start offset.
size_t first_visited(off_t offset, int64_t start)
{
    const int64_t behind = start - offset; // from the chunk's first byte to the start offset
    if (behind <= vexo::kRecordBytes)
        return 0;
    return static_cast<size_t>((behind + vexo::kRecordBytes - 1) / vexo::kRecordBytes - 1);
}

template <typename Action>
Walk walk_file(const AutoBlockMmapParam &p, const WalkedFile &f, Action action, bool &matched)
{
    const int64_t start = static_cast<uint32_t>(p.startOffset);
    const uint32_t window = static_cast<uint32_t>(p.windowSeconds);
    bool stopped = false;
    bool write_failed = false;
    bool copy_failed = false;
    auto visit = [&](std::span<AutoBlockEntry> chunk, off_t offset) {
        vexo::ChangedRecords changed(f.fd, chunk, offset);
        for (size_t i = first_visited(offset, start); i < chunk.size(); i++) {
            AutoBlockEntry &e = chunk[i];
            if (!vexo::is_live(e) || vexo::is_stale(e, window, p.now))
                continue;
            const Outcome r = action(e);
            if (r == Outcome::Changed || (r == Outcome::Stop && f.writable))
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
        if (f.writable && !changed.flush())
            write_failed = true;
        return !stopped;
    };
    auto hole = [](off_t, off_t) {};
    // On the stack: the walk allocates nothing, whatever the file's size.
    AutoBlockEntry buffer[kBufferRecords];
    const vexo::Scan scan = vexo::scan_records(f.fd, f.size, f.sparse, buffer, visit, hole);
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

// fileSize comes from a stat taken before the lock; the walk never goes
// beyond the size the locked file had when it was opened (st), and ends
// early if it shrinks.
WalkedFile walked_file(const AutoBlockMmapParam &p, int fd, const struct stat &st)
{
    const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    return {fd, std::min<off_t>(static_cast<uint32_t>(p.fileSize), st.st_size), vexo::may_have_holes(st),
            (p.prot & PROT_WRITE) != 0 && (access == O_RDWR || access == O_WRONLY)};
}

// The walk with the action p names, which action_takes has checked.
Walk walk_with_action(const AutoBlockMmapParam &p, const WalkedFile &f, int fd, void *arg, bool &matched)
{
    const auto *texts = static_cast<const char *const *>(arg);
    const auto walk_with = [&](auto action) { return walk_file(p, f, action, matched); };
    switch (p.action) {
    case AUTOBLOCK_MMAP_CALLBACK:
        return walk_with(Callback{p.callback, fd, arg, f.writable});
    case AUTOBLOCK_MMAP_DROP_IP:
        return walk_with(DropAddress{texts[0], fd});
    case AUTOBLOCK_MMAP_DROP_IP_LIST:
        return walk_with(DropAddressList{texts, fd});
    case AUTOBLOCK_MMAP_CLEAR_IP:
        return walk_with(ClearAddress{texts[0]});
    default:
        return walk_with(FindAddress{texts[0]});
    }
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
    if (!action_takes(p, fd, static_cast<const char *const *>(arg)))
        return -1;

    bool matched = false;
    switch (walk_with_action(p, walked_file(p, file.get(), st), fd, arg, matched)) {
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
