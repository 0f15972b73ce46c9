#include "local_lists.h"

#include <cerrno>
#include <charconv>
#include <sys/inotify.h>
#include <unistd.h>

#include "net/cidr.h"
#include "vexoautoblock.h"

namespace vexosync {
namespace {

bool no_such_table(sqlite3 *db)
{
    return std::string_view(sqlite3_errmsg(db)).starts_with("no such table");
}

// A network of the change log, "net:" FIRST (32 hex digits) "/" PREFIX,
// both in IPv6 space.
bool parse_logged_network(std::string_view text, vexo::net::Network *out)
{
    if (!text.starts_with("net:") || text.size() < 4 + 32 + 2 || text[4 + 32] != '/')
        return false;
    vexo::net::Bytes first{};
    for (size_t i = 0; i < 16; i++) {
        auto [p, ec] = std::from_chars(text.data() + 4 + 2 * i, text.data() + 6 + 2 * i, first[i], 16);
        if (ec != std::errc() || p != text.data() + 6 + 2 * i)
            return false;
    }
    int prefix = 0;
    std::string_view digits = text.substr(4 + 33);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix, 10);
    if (ec != std::errc() || p != digits.data() + digits.size() || prefix < 0 || prefix > 128)
        return false;
    *out = vexo::net::network_of(first, prefix);
    return true;
}

} // namespace

std::string key_entry(const std::string &logged)
{
    vexo::net::Network n;
    return parse_logged_network(logged, &n) ? vexo::net::format_network(n) : logged;
}

namespace {

// Appends the deny entries sql gives (entry, expiry, record time; its one
// parameter is now). False when it fails, unless its table may be missing
// and is.
bool read_deny_entries(sqlite3 *db, const char *sql, int64_t now, bool mayBeMissing, std::vector<LocalEntry> &out)
{
    vexo::Statement st;
    if (!vexo::prepare_with(db, sql, &st, now))
        return mayBeMissing && no_such_table(db);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        out.push_back({key_entry(vexo::column_string(st.get(), 0)), true, sqlite3_column_int64(st.get(), 1),
                       sqlite3_column_int64(st.get(), 2)});
    return rc == SQLITE_DONE;
}

} // namespace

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
    out.clear();
    *gap = false;
    vexo::Statement bounds;
    if (!vexo::prepare_with(db_.get(), "SELECT coalesce(min(Id), 0), coalesce(max(Id), 0) FROM AutoBlockChange",
                            &bounds))
        return no_such_table(db_.get()); // no change log yet: nothing changed since the snapshot
    if (sqlite3_step(bounds.get()) != SQLITE_ROW)
        return false;
    int64_t first = sqlite3_column_int64(bounds.get(), 0), last = sqlite3_column_int64(bounds.get(), 1);
    if (last < id || (id > 0 && first > id + 1)) {
        *gap = true; // rows dropped unread, or a new database
        return true;
    }
    vexo::Statement st;
    if (!vexo::prepare_with(db_.get(),
                            "SELECT Id, Entry, Removed, OldExpireTime, Time, Remote, Deny FROM AutoBlockChange WHERE Id > ? "
                            "ORDER BY Id LIMIT ?",
                            &st, id, limit))
        return false;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(st.get(), 0), vexo::column_string(st.get(), 1),
                       sqlite3_column_int(st.get(), 2) != 0,
                       sqlite3_column_int64(st.get(), 3), sqlite3_column_int64(st.get(), 4),
                       sqlite3_column_int(st.get(), 5) != 0,
                       sqlite3_column_int(st.get(), 6) == 0 && sqlite3_column_int(st.get(), 2) == 0});
    return rc == SQLITE_DONE;
}

std::optional<LocalEntry> LocalLists::current(const std::string &logged)
{
    vexo::net::Network n;
    bool network = parse_logged_network(logged, &n);
    vexo::Statement st;
    const bool prepared =
        network ? vexo::prepare_with(db_.get(),
                                     "SELECT Deny, ExpireTime, RecordTime FROM AutoBlockNet WHERE First = ? AND Last = ?",
                                     &st, n.first, n.last)
                : vexo::prepare_with(db_.get(), "SELECT Deny, ExpireTime, RecordTime FROM AutoBlockIP WHERE IP = ?", &st,
                                     logged.c_str());
    if (!prepared || sqlite3_step(st.get()) != SQLITE_ROW)
        return std::nullopt;
    return LocalEntry{key_entry(logged), sqlite3_column_int(st.get(), 0) == 1, sqlite3_column_int64(st.get(), 1),
                      sqlite3_column_int64(st.get(), 2)};
}

bool LocalLists::snapshot(int64_t now, std::vector<LocalEntry> &out, int64_t *lastId)
{
    out.clear();
    if (!vexo::run_sql(db_.get(), "BEGIN"))
        return false;
    bool ok = true;
    // No change log yet reads as id 0.
    const std::optional<int64_t> last = vexo::query_int64(db_.get(), "SELECT coalesce(max(Id), 0) FROM AutoBlockChange");
    *lastId = last.value_or(0);
    if (!last && !no_such_table(db_.get()))
        ok = false;
    if (!read_deny_entries(db_.get(),
                           "SELECT IP, ExpireTime, RecordTime FROM AutoBlockIP WHERE Deny = 1 AND "
                           "(ExpireTime = 0 OR ExpireTime > ?) ORDER BY IP",
                           now, false, out))
        ok = false;
    if (!read_deny_entries(db_.get(),
                           "SELECT 'net:' || hex(First) || '/' || Prefix, ExpireTime, RecordTime FROM AutoBlockNet "
                           "WHERE Deny = 1 AND (ExpireTime = 0 OR ExpireTime > ?)",
                           now, true, out))
        ok = false;
    vexo::run_sql(db_.get(), "COMMIT");
    return ok;
}

int64_t LocalLists::applied_revision()
{
    return vexo::query_int64(db_.get(), "SELECT Revision FROM AutoBlockFleetState WHERE Id = 1").value_or(0);
}

} // namespace vexosync
