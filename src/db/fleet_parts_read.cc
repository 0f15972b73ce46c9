// The fleet daemon's reads of the parts (calls/fleet_parts.h). A database no
// writer has changed yet has no parts: no local entry, no remote part.
#include "calls/fleet_parts.h"

#include "calls/cidr.h"
#include "db/entry_origin.h"
#include "db/statement.h"

namespace vexo::fleet {
namespace {

bool no_such_table(sqlite3 *db)
{
    return std::string_view(sqlite3_errmsg(db)).starts_with("no such table");
}

// The local parts this node publishes, of one logged entry or all (entry
// NULL). Without the origin table (an older database) every one is published.
bool read_local(sqlite3 *db, const char *entry, int64_t now, bool unprivileged, std::vector<ListEntry> &out)
{
    static constexpr const char *kWithOrigin =
        "SELECT l.Entry, l.ExpireTime, l.RecordTime FROM AutoBlockLocal l LEFT JOIN AutoBlockOrigin o ON "
        "o.Entry = l.Entry WHERE (?1 IS NULL OR l.Entry = ?1) AND (l.ExpireTime = 0 OR l.ExpireTime > ?2) AND "
        "(?3 OR o.Kind IS NULL OR o.Kind NOT IN (1, 4) OR o.Privileged != 0)";
    static constexpr const char *kWithout =
        "SELECT Entry, ExpireTime, RecordTime FROM AutoBlockLocal WHERE (?1 IS NULL OR Entry = ?1) AND "
        "(ExpireTime = 0 OR ExpireTime > ?2) AND ?3 IN (0, 1)";
    const int all = unprivileged ? 1 : 0;
    Statement st;
    if (!prepare_with(db, kWithOrigin, &st, entry, now, all) &&
        !(no_such_table(db) && prepare_with(db, kWithout, &st, entry, now, all)))
        return no_such_table(db);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        out.push_back({published_entry(column_string(st.get(), 0)), true, sqlite3_column_int64(st.get(), 1),
                       sqlite3_column_int64(st.get(), 2)});
    return rc == SQLITE_DONE;
}

} // namespace

std::optional<ListEntry> local_entry(sqlite3 *db, std::string_view entry, int64_t now, bool unprivileged)
{
    // A network as published is named by its bytes in the database.
    std::string logged(entry);
    net::Network n;
    if (!entry.starts_with("net:") && net::parse_cidr(entry, &n) == net::CidrError::None)
        logged = origin_entry(n);
    std::vector<ListEntry> out;
    if (!read_local(db, logged.c_str(), now, unprivileged, out) || out.empty())
        return std::nullopt;
    return out.front();
}

bool local_entries(sqlite3 *db, int64_t now, bool unprivileged, std::vector<ListEntry> &out, int64_t *last_id)
{
    out.clear();
    if (!run_sql(db, "BEGIN"))
        return false;
    const std::optional<int64_t> last = query_int64(db, "SELECT coalesce(max(Id), 0) FROM AutoBlockChange");
    *last_id = last.value_or(0);
    const bool ok = (last || no_such_table(db)) && read_local(db, nullptr, now, unprivileged, out);
    run_sql(db, "COMMIT");
    return ok;
}

bool remote_parts(sqlite3 *db, const std::function<bool(const std::string &node, const std::string &entry)> &each)
{
    bool stopped = false;
    return for_each_row(db, "SELECT Node, Entry FROM AutoBlockRemote", [&](sqlite3_stmt *st) {
               stopped = !each(column_string(st, 0), published_entry(column_string(st, 1)));
               return !stopped;
           }) ||
           (!stopped && no_such_table(db));
}

int64_t applied_count(sqlite3 *db)
{
    return query_int64(db, "SELECT coalesce(sum(Applied), 0) FROM AutoBlockFleetNode").value_or(0);
}

} // namespace vexo::fleet
