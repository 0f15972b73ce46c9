// The reads of the change log for the fleet daemon (calls/change_log.h). The change log names a network by its first address
// and prefix (db/change_log.cc); published, it is ADDRESS/PREFIX.
#include "calls/change_log.h"

#include <charconv>

#include "calls/cidr.h"
#include "db/statement.h"
#include "db/transaction.h"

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
    // The bounds and the rows from one moment: a writer that pushes rows out
    // of the log in between would otherwise leave a hole that looks like none.
    const ReadTransaction moment(db);
    Statement bounds;
    // Each bound a query of its own: SQLite reads min() or max() off the
    // key's ends only when the query has one of them, else every row.
    if (!prepare_with(db,
                      "SELECT coalesce((SELECT min(Id) FROM AutoBlockChange), 0), "
                      "coalesce((SELECT max(Id) FROM AutoBlockChange), 0)",
                      &bounds))
        return no_such_table(db); // no change log yet: nothing changed since the snapshot
    if (sqlite3_step(bounds.get()) != SQLITE_ROW)
        return false;
    int64_t first = sqlite3_column_int64(bounds.get(), 0), last = sqlite3_column_int64(bounds.get(), 1);
    if (last < id || first > id + 1) {
        *gap = true; // rows dropped unread (a cursor of 0 included), or a new database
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

int64_t applied_revision(sqlite3 *db)
{
    return query_int64(db, "SELECT Revision FROM AutoBlockFleetState WHERE Id = 1").value_or(0);
}

} // namespace vexo
