#include "local_lists.h"

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

#include "vexoautoblock.h"

namespace vexosync {
namespace {

constexpr int kBusySteps = 3000;

} // namespace

std::string key_entry(const std::string &logged) { return vexo::published_entry(logged); }

std::string LocalLists::open(const char *path)
{
    path_ = path;
    sqlite3 *created = nullptr;
    if (VEXOAutoBlockDBOpen(&created) < 0)
        return std::string(path) + ": the library cannot open the block database";
    VEXOAutoBlockDBClose(created);
    // Read-write although it only reads: a writer killed inside a transaction
    // leaves a hot journal, which only a connection that may write rolls back.
    if (std::string why = open_database(path, SQLITE_OPEN_READWRITE, db_); !why.empty())
        return why;
    // The writers' lock is waited for in steps of a millisecond, up to 3 s:
    // SQLite's own wait sleeps up to 100 ms between tries, and while several
    // services block at once the lock is free only for moments between
    // their transactions, so each read of a change would wait long.
    sqlite3_busy_handler(
        db_.get(),
        [](void *, int tries) {
            if (tries >= kBusySteps)
                return 0;
            ::usleep(1000);
            return 1;
        },
        nullptr);
    inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watch_file();
    return {};
}

void LocalLists::watch_file()
{
    if (inotify_.get() >= 0 && watch_ < 0)
        watch_ = inotify_add_watch(inotify_.get(), path_.c_str(),
                                   IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
}

bool LocalLists::changed()
{
    char buf[4096];
    if (inotify_.get() >= 0) {
        ssize_t n;
        while ((n = ::read(inotify_.get(), buf, sizeof buf)) > 0)
            for (ssize_t off = 0; off < n;) {
                auto *ev = reinterpret_cast<inotify_event *>(buf + off);
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                    watch_ = -1; // the file was replaced: watch the new one
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        watch_file();
    }
    const int64_t version = vexo::query_int64(db_.get(), "PRAGMA data_version").value_or(-1);
    bool differs = version != dataVersion_;
    dataVersion_ = version;
    return differs;
}

bool LocalLists::changes_after(int64_t id, int limit, std::vector<LocalChange> &out, bool *gap)
{
    return vexo::changes_after(db_.get(), id, limit, out, gap);
}

bool LocalLists::current(std::span<const std::string> entries, int64_t now, std::vector<std::optional<LocalEntry>> &out)
{
    return vexo::fleet::local_entries_of(db_.get(), entries, now, publishUnprivileged_, out);
}

bool LocalLists::snapshot(int64_t now, std::vector<LocalEntry> &out, int64_t *lastId)
{
    return vexo::fleet::local_entries(db_.get(), now, publishUnprivileged_, out, lastId);
}

bool LocalLists::remote_parts(const std::function<bool(const std::string &node, const std::string &entry)> &each)
{
    return vexo::fleet::remote_parts(db_.get(), each);
}

int64_t LocalLists::applied_count() { return vexo::fleet::applied_count(db_.get()); }

int64_t LocalLists::changes_waiting(int64_t id) { return vexo::fleet::local_changes_after(db_.get(), id); }

bool LocalLists::parts_per_node(std::vector<std::pair<std::string, int64_t>> &out)
{
    return vexo::fleet::parts_per_node(db_.get(), out);
}

int64_t LocalLists::applied_revision() { return vexo::applied_revision(db_.get()); }

} // namespace vexosync
