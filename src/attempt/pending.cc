// The root-only pending store (see pending.h for its rules).
//
// On disk: 48-byte items {time, kind, ip}, appended in the order they happen.
// An attempt item is voided by a later reset item of its address; a reset
// item also voids the attempt file's records of its address that are not
// newer than it. The store is small in normal use (it is emptied by the next
// report that gets the attempt file's lock); when it grows past a few
// thousand items it drops what is outside the window, and it never keeps
// more than the attempt file's own bound, the oldest going first.
#include "attempt/pending.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "attempt/record_file.h"
#include "core/error.h"
#include "core/paths.h"

namespace {

constexpr int32_t kAttemptItem = 1;
constexpr int32_t kResetItem = 2;
constexpr size_t kPruneAtItems = 4096;
constexpr size_t kReaderRecords = 2048;

struct Item {
    int32_t time; // the attempt's time, or when the reset was asked for
    int32_t kind; // kAttemptItem or kResetItem
    char ip[40];  // the address as the attempt file holds it, NUL-terminated
};
static_assert(sizeof(Item) == 48, "a pending item is 48 bytes");

AutoBlockEntry as_entry(const Item &item)
{
    AutoBlockEntry e{};
    e.time = item.time;
    std::memcpy(e.ip, item.ip, sizeof e.ip);
    e.ip[sizeof e.ip - 1] = '\0';
    return e;
}

Item make_item(int32_t kind, int32_t time, std::string_view address)
{
    Item item{};
    item.time = time;
    item.kind = kind;
    std::memcpy(item.ip, address.data(), std::min(address.size(), sizeof item.ip - 1));
    return item;
}

void refused(const char *what, int error)
{
    errno = error;
    VEXO_LOG("%s:%d Fail to use the pending store [%s], errno=[%d/%m]", what, errno);
}

// Owned by root and writable by nobody else: a directory the store may sit below.
bool safe_parent(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// One directory below at, never through a link; created with mode when
// missing and create is set.
vexo::UniqueFd open_directory(int at, const char *name, mode_t mode, bool create)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    vexo::UniqueFd fd(::openat(at, name, flags));
    if (fd.get() < 0 && errno == ENOENT && create && (::mkdirat(at, name, mode) == 0 || errno == EEXIST))
        fd.reset(::openat(at, name, flags));
    return fd;
}

// The store's file, not yet locked; -1 when missing (and not created) or refused.
vexo::UniqueFd open_store(bool create)
{
    if (::geteuid() != 0)
        return vexo::UniqueFd();
    vexo::UniqueFd var(::open(VEXO_STATE_PARENT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (var.get() < 0 || !safe_parent(var.get())) {
        refused(VEXO_STATE_PARENT_DIR, var.get() < 0 ? errno : EPERM);
        return vexo::UniqueFd();
    }
    vexo::UniqueFd lib = open_directory(var.get(), "lib", 0755, create);
    if (lib.get() < 0 || !safe_parent(lib.get())) {
        if (lib.get() >= 0 || errno != ENOENT)
            refused(VEXO_STATE_PARENT_DIR "/lib", lib.get() < 0 ? errno : EPERM);
        return vexo::UniqueFd();
    }
    vexo::UniqueFd dir = open_directory(lib.get(), "vexo", 0700, create);
    struct stat st;
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
        if (dir.get() >= 0 || errno != ENOENT)
            refused(VEXO_STATE_PARENT_DIR "/lib/vexo", dir.get() < 0 ? errno : EPERM);
        return vexo::UniqueFd();
    }
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
    vexo::UniqueFd file(::openat(dir.get(), "attempts.pending", flags, 0600));
    if (file.get() < 0) {
        if (errno != ENOENT)
            refused(VEXO_PENDING_PATH, errno);
        return file;
    }
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600 ||
        st.st_nlink != 1) {
        refused(VEXO_PENDING_PATH, EPERM);
        return vexo::UniqueFd();
    }
    return file;
}

// The store's flock, waited for about a second at most: only root takes it,
// for short work, so a longer wait means something is badly wrong.
bool lock_store(int fd, int operation)
{
    vexo::LockWait wait(vexo::kShortLockWait);
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (wait.spent()) {
            refused(VEXO_PENDING_PATH, EWOULDBLOCK);
            return false;
        }
        wait.pause();
    }
    return true;
}

bool read_items(int fd, std::vector<Item> &items)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    items.resize(static_cast<size_t>(st.st_size) / sizeof(Item));
    // A store that ends early (cut meanwhile) keeps the whole items read.
    auto *to = reinterpret_cast<char *>(items.data());
    size_t got = 0;
    ssize_t last = 0;
    vexo::transfer_all(items.size() * sizeof(Item), [&](size_t done, size_t left) {
        last = ::pread(fd, to + done, left, static_cast<off_t>(done));
        got = last > 0 ? done + static_cast<size_t>(last) : done;
        return last;
    });
    if (last < 0)
        return false;
    items.resize(got / sizeof(Item));
    return true;
}

// Opened and locked; released and closed on destruction.
struct LockedStore {
    vexo::UniqueFd fd;
    LockedStore(bool create, int operation) : fd(open_store(create))
    {
        if (fd.get() >= 0 && !lock_store(fd.get(), operation))
            fd.reset();
    }
    ~LockedStore()
    {
        if (fd.get() >= 0)
            ::flock(fd.get(), LOCK_UN);
    }
    bool ok() const { return fd.get() >= 0; }
    // The items, read under the lock; false when the store could not be
    // opened, locked or read.
    bool read(std::vector<Item> &items) const { return ok() && read_items(fd.get(), items); }
};

bool write_items(int fd, const std::vector<Item> &items)
{
    return vexo::write_at(fd, items.data(), items.size() * sizeof(Item), 0) &&
           ::ftruncate(fd, static_cast<off_t>(items.size() * sizeof(Item))) == 0;
}

vexo::pending::Snapshot make_snapshot(const std::vector<Item> &items)
{
    vexo::pending::Snapshot s;
    // From the back: an attempt is voided by a reset of its address written after it.
    std::unordered_set<std::string> reset_later;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const AutoBlockEntry e = as_entry(*it);
        if (!vexo::is_live(e))
            continue;
        std::string address(vexo::record_text(e));
        if (it->kind == kResetItem) {
            s.resets.push_back(e);
            reset_later.insert(std::move(address));
        } else if (it->kind == kAttemptItem && !reset_later.contains(address)) {
            s.attempts.push_back(e);
        }
    }
    std::reverse(s.attempts.begin(), s.attempts.end());
    std::reverse(s.resets.begin(), s.resets.end());
    return s;
}

// Keeps what still counts: attempts inside the window, resets younger than
// the window (older records are stale anyway); then at most the bound.
void prune(std::vector<Item> &items, int64_t now, int64_t window)
{
    std::erase_if(items, [&](const Item &item) {
        AutoBlockEntry e = as_entry(item);
        if (item.kind == kResetItem)
            return int64_t{e.time} + window <= now || vexo::is_future(e, now);
        return !vexo::attempts::inside_window(e, now, window);
    });
    if (items.size() > static_cast<size_t>(vexo::kMaxAttemptRecords)) {
        const size_t drop = items.size() - static_cast<size_t>(vexo::kMaxAttemptRecords);
        VEXO_LOG("%s:%d Pending store [%s] over its bound, %zu oldest items dropped", VEXO_PENDING_PATH, drop);
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

bool append(const Item &item, int64_t now, int64_t window)
{
    LockedStore store(true, LOCK_EX);
    if (!store.ok())
        return false;
    struct stat st;
    if (::fstat(store.fd.get(), &st) != 0)
        return false;
    const off_t end = st.st_size - st.st_size % static_cast<off_t>(sizeof(Item));
    if (static_cast<size_t>(end) / sizeof(Item) < kPruneAtItems)
        return vexo::write_at(store.fd.get(), &item, sizeof item, end);
    std::vector<Item> items;
    if (!store.read(items))
        return false;
    items.push_back(item);
    prune(items, now, window);
    return write_items(store.fd.get(), items);
}

} // namespace

namespace vexo::pending {

bool Snapshot::voids(const AutoBlockEntry &file_record) const noexcept
{
    for (const AutoBlockEntry &r : resets)
        if (file_record.time <= r.time && same_address(file_record, record_text(r)))
            return true;
    return false;
}

bool add_attempt(const AutoBlockEntry &attempt, int64_t now, int64_t window)
{
    return append(make_item(kAttemptItem, attempt.time, record_text(attempt)), now, window);
}

bool add_reset(std::string_view address, int32_t time)
{
    // Resets are kept as long as any window could need them: the prune of an
    // attempt with its own window decides.
    return append(make_item(kResetItem, time, address), time, INT32_MAX);
}

bool read(Snapshot &out)
{
    out = Snapshot{};
    if (::geteuid() != 0)
        return false;
    struct stat st;
    if (::lstat(VEXO_PENDING_PATH, &st) != 0 && errno == ENOENT)
        return true;
    LockedStore store(false, LOCK_SH);
    std::vector<Item> items;
    if (!store.read(items))
        return false;
    out = make_snapshot(items);
    return true;
}

bool clear_address(std::string_view address)
{
    if (::geteuid() != 0)
        return false;
    struct stat st;
    if (::lstat(VEXO_PENDING_PATH, &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode) && st.st_size == 0)
        return true;
    LockedStore store(false, LOCK_EX);
    std::vector<Item> items;
    if (!store.read(items))
        return false;
    const size_t before = items.size();
    std::erase_if(items, [&](const Item &item) { return same_address(as_entry(item), address); });
    return items.size() == before || write_items(store.fd.get(), items);
}

Merge::Merge()
{
    // One lstat in the common case: no store, or an empty one.
    struct stat st;
    if (::geteuid() != 0 || ::lstat(VEXO_PENDING_PATH, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0))
        return;
    fd_ = open_store(false);
    if (fd_.get() < 0)
        return;
    std::vector<Item> items;
    if (!lock_store(fd_.get(), LOCK_EX) || !read_items(fd_.get(), items)) {
        fd_.reset();
        return;
    }
    snapshot_ = make_snapshot(items);
}

void Merge::commit() noexcept
{
    if (fd_.get() < 0)
        return;
    if (::ftruncate(fd_.get(), 0) != 0)
        VEXO_LOG("%s:%d Fail to empty the pending store [%s], errno=[%d/%m]", VEXO_PENDING_PATH, errno);
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

} // namespace vexo::pending

namespace vexo::attempts {

namespace {

// Where the read without the lock starts: the file holds at most
// kMaxAttemptRecords records unless a local user stretched it (the next
// locked report compacts it), so only the last that many by offset are read,
// and a report stays within its time however large the file is.
off_t unlocked_read_start(off_t size)
{
    const off_t whole = size - size % kRecordBytes;
    return std::max<off_t>(0, whole - off_t{kMaxAttemptRecords} * kRecordBytes);
}

// Hands every attempt of list() to fn; false when the file could not be read.
template <typename Fn> bool for_each_attempt(int64_t now, int64_t window, Fn &&fn)
{
    pending::Snapshot snapshot;
    const bool root = pending::read(snapshot);
    bool ok = true;
    UniqueFd fd(::open(VEXO_ATTEMPT_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto visit = [&](std::span<AutoBlockEntry> chunk, off_t) {
            for (const AutoBlockEntry &e : chunk)
                if (inside_window(e, now, window) && !(root && snapshot.voids(e)))
                    fn(e);
            return true;
        };
        std::unique_ptr<AutoBlockEntry[]> buffer(new AutoBlockEntry[kReaderRecords]);
        ok = scan_records(fd.get(), st.st_size, may_have_holes(st), std::span(buffer.get(), kReaderRecords), visit,
                          [](off_t, off_t) {}, unlocked_read_start(st.st_size)) != Scan::Failed;
    } else if (fd.get() >= 0 || errno != ENOENT) {
        ok = false;
    }
    for (const AutoBlockEntry &e : snapshot.attempts)
        if (inside_window(e, now, window))
            fn(e);
    return ok;
}

} // namespace

bool list(std::vector<AutoBlockEntry> &out, int64_t now, int64_t window)
{
    out.clear();
    return for_each_attempt(now, window, [&](const AutoBlockEntry &e) { out.push_back(e); });
}

int count(std::string_view address, int64_t now, int64_t window)
{
    int n = 0;
    for_each_attempt(now, window, [&](const AutoBlockEntry &e) { n += same_address(e, address) ? 1 : 0; });
    return n;
}

bool pending_count(int64_t *count)
{
    pending::Snapshot snapshot;
    if (!pending::read(snapshot))
        return false;
    *count = static_cast<int64_t>(snapshot.attempts.size());
    return true;
}

} // namespace vexo::attempts
