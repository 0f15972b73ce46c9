// The reads of the change log and the lists for the fleet daemon
// (calls/change_log.h). The change log names a network by its first address
// and prefix (db/change_log.cc); published, it is ADDRESS/PREFIX.
#include "calls/change_log.h"

#include <charconv>
#include <cstring>

#include "calls/cidr.h"
#include "db/statement.h"

namespace vexo {
namespace {

bool no_such_table(sqlite3 *db)
{
    return std::string_view(sqlite3_errmsg(db)).starts_with("no such table");
}

// A network of the change log, "net:" FIRST (32 hex digits) "/" PREFIX,
// both in IPv6 space.
bool parse_logged_network(std::string_view text, net::Network *out)
{
    if (!text.starts_with("net:") || text.size() < 4 + 32 + 2 || text[4 + 32] != '/')
        return false;
    net::Bytes first{};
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
    *out = net::network_of(first, prefix);
    return true;
}

// ADDRESS/PREFIX of a network row's First and Prefix columns at col; none
// for a row that names no network (a damaged First or Prefix).
std::optional<std::string> network_name(sqlite3_stmt *st, int col)
{
    net::Bytes first{};
    const int prefix = sqlite3_column_int(st, col + 1);
    const void *blob = sqlite3_column_blob(st, col);
    if (blob == nullptr || sqlite3_column_bytes(st, col) != static_cast<int>(first.size()) || prefix < 0 ||
        prefix > 128)
        return std::nullopt;
    std::memcpy(first.data(), blob, first.size());
    return net::format_network(net::network_of(first, prefix));
}

// Appends the deny entries sql gives: an address (one column) or a
// network (First, Prefix), then expiry and record time; its one parameter is
// now. A missing network table has none. False when it fails.
bool read_deny_entries(sqlite3 *db, const char *sql, int64_t now, bool networks, std::vector<ListEntry> &out)
{
    Statement st;
    if (!prepare_with(db, sql, &st, now))
        return networks && no_such_table(db);
    const int after = networks ? 2 : 1;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        if (std::optional<std::string> entry = networks ? network_name(st.get(), 0) : column_string(st.get(), 0))
            out.push_back({std::move(*entry), true, sqlite3_column_int64(st.get(), after),
                           sqlite3_column_int64(st.get(), after + 1)});
    return rc == SQLITE_DONE;
}

} // namespace

std::string published_entry(std::string_view logged)
{
    net::Network n;
    return parse_logged_network(logged, &n) ? net::format_network(n) : std::string(logged);
}

bool changes_after(sqlite3 *db, int64_t id, int limit, std::vector<ListChange> &out, bool *gap)
{
    out.clear();
    *gap = false;
    Statement bounds;
    if (!prepare_with(db, "SELECT coalesce(min(Id), 0), coalesce(max(Id), 0) FROM AutoBlockChange", &bounds))
        return no_such_table(db); // no change log yet: nothing changed since the snapshot
    if (sqlite3_step(bounds.get()) != SQLITE_ROW)
        return false;
    int64_t first = sqlite3_column_int64(bounds.get(), 0), last = sqlite3_column_int64(bounds.get(), 1);
    if (last < id || (id > 0 && first > id + 1)) {
        *gap = true; // rows dropped unread, or a new database
        return true;
    }
    Statement st;
    if (!prepare_with(db,
                      "SELECT Id, Entry, Removed, OldExpireTime, Time, Remote, Deny FROM AutoBlockChange WHERE Id > ? "
                      "ORDER BY Id LIMIT ?",
                      &st, id, limit))
        return false;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(st.get(), 0), column_string(st.get(), 1),
                       sqlite3_column_int(st.get(), 2) != 0, sqlite3_column_int64(st.get(), 3),
                       sqlite3_column_int64(st.get(), 4), sqlite3_column_int(st.get(), 5) != 0,
                       sqlite3_column_int(st.get(), 6) == 0 && sqlite3_column_int(st.get(), 2) == 0});
    return rc == SQLITE_DONE;
}

std::optional<ListEntry> current_entry(sqlite3 *db, std::string_view logged)
{
    net::Network n;
    const bool network = parse_logged_network(logged, &n);
    const std::string text(logged);
    Statement st;
    const bool prepared =
        network ? prepare_with(db, "SELECT Deny, ExpireTime, RecordTime FROM AutoBlockNet WHERE First = ? AND Last = ?",
                               &st, n.first, n.last)
                : prepare_with(db, "SELECT Deny, ExpireTime, RecordTime FROM AutoBlockIP WHERE IP = ?", &st,
                               text.c_str());
    if (!prepared || sqlite3_step(st.get()) != SQLITE_ROW)
        return std::nullopt;
    return ListEntry{network ? net::format_network(n) : text, sqlite3_column_int(st.get(), 0) == 1,
                     sqlite3_column_int64(st.get(), 1), sqlite3_column_int64(st.get(), 2)};
}

bool deny_entries(sqlite3 *db, int64_t now, std::vector<ListEntry> &out, int64_t *last_id)
{
    out.clear();
    if (!run_sql(db, "BEGIN"))
        return false;
    bool ok = true;
    // No change log yet reads as id 0.
    const std::optional<int64_t> last = query_int64(db, "SELECT coalesce(max(Id), 0) FROM AutoBlockChange");
    *last_id = last.value_or(0);
    if (!last && !no_such_table(db))
        ok = false;
    if (!read_deny_entries(db,
                           "SELECT IP, ExpireTime, RecordTime FROM AutoBlockIP WHERE Deny = 1 AND "
                           "(ExpireTime = 0 OR ExpireTime > ?) ORDER BY IP",
                           now, false, out))
        ok = false;
    if (!read_deny_entries(db,
                           "SELECT First, Prefix, ExpireTime, RecordTime FROM AutoBlockNet "
                           "WHERE Deny = 1 AND (ExpireTime = 0 OR ExpireTime > ?)",
                           now, true, out))
        ok = false;
    run_sql(db, "COMMIT");
    return ok;
}

int64_t applied_revision(sqlite3 *db)
{
    return query_int64(db, "SELECT Revision FROM AutoBlockFleetState WHERE Id = 1").value_or(0);
}

} // namespace vexo
