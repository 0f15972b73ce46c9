// The fleet daemon's reads of the parts (calls/fleet_parts.h). A database no
// writer has changed yet has no parts: no local entry, no remote part.
#include "calls/fleet_parts.h"

#include "calls/cidr.h"
#include "db/entry_origin.h"
#include "db/statement.h"
#include "db/transaction.h"

namespace vexo::fleet {
namespace {

bool no_such_table(sqlite3 *db)
{
    return std::string_view(sqlite3_errmsg(db)).starts_with("no such table");
}

// The local parts this node publishes, all of them or one logged entry at
// a time (ENTRY_IS: a condition on ?1 that the primary key serves). Without
// the origin table (an older database) every one is published.
#define VEXO_LOCAL_WITH_ORIGIN(entry_is)                                                                              \
    "SELECT l.Entry, l.ExpireTime, l.RecordTime FROM AutoBlockLocal l LEFT JOIN AutoBlockOrigin o ON "                \
    "o.Entry = l.Entry WHERE " entry_is " (l.ExpireTime = 0 OR l.ExpireTime > ?2) AND "                              \
    "(?3 OR o.Kind IS NULL OR o.Kind NOT IN (1, 4) OR o.Privileged != 0)"
#define VEXO_LOCAL_WITHOUT(entry_is)                                                                                  \
    "SELECT Entry, ExpireTime, RecordTime FROM AutoBlockLocal WHERE " entry_is " (ExpireTime = 0 OR ExpireTime > ?2) " \
    "AND ?3 IN (0, 1)"

class LocalParts {
public:
    // False when the statement cannot be made; missing() then tells a
    // database without the parts' tables (no writer changed it yet), which
    // has none to read.
    bool prepare(sqlite3 *db, bool oneEntry, int64_t now, bool unprivileged)
    {
        one_ = oneEntry;
        const bool made =
            sqlite3_prepare_v2(db, oneEntry ? VEXO_LOCAL_WITH_ORIGIN("l.Entry = ?1 AND") : VEXO_LOCAL_WITH_ORIGIN(""), -1,
                               st_.out(), nullptr) == SQLITE_OK ||
            (no_such_table(db) &&
             sqlite3_prepare_v2(db, oneEntry ? VEXO_LOCAL_WITHOUT("Entry = ?1 AND") : VEXO_LOCAL_WITHOUT(""), -1,
                                st_.out(), nullptr) == SQLITE_OK);
        missing_ = !made && no_such_table(db);
        return made && bind_at(st_.get(), 2, now) && bind_at(st_.get(), 3, unprivileged ? 1 : 0);
    }
    bool missing() const { return missing_; }

    // The rows of entry (as logged; none when reading all) into out.
    bool read(const char *entry, std::vector<ListEntry> &out)
    {
        if (one_ && !bind_at(st_.get(), 1, entry))
            return false;
        int rc;
        while ((rc = sqlite3_step(st_.get())) == SQLITE_ROW)
            out.push_back({published_entry(column_string(st_.get(), 0)), true, sqlite3_column_int64(st_.get(), 1),
                           sqlite3_column_int64(st_.get(), 2)});
        sqlite3_reset(st_.get());
        return rc == SQLITE_DONE;
    }

private:
    Statement st_;
    bool one_ = false, missing_ = false;
};

// The entry as logged: a network as published is named by its bytes.
std::string logged_entry(std::string_view entry)
{
    net::Network n;
    if (!entry.starts_with("net:") && net::parse_cidr(entry, &n) == net::CidrError::None)
        return origin_entry(n);
    return std::string(entry);
}

} // namespace

bool local_entries_of(sqlite3 *db, std::span<const std::string> entries, int64_t now, bool unprivileged,
                      std::vector<std::optional<ListEntry>> &out)
{
    out.assign(entries.size(), std::nullopt);
    // One read transaction: the parts agree with each other, and writers
    // wait for one short read instead of one per entry.
    const ReadTransaction moment(db);
    if (!moment.began())
        return false;
    LocalParts parts;
    bool ok = parts.prepare(db, true, now, unprivileged) || parts.missing();
    std::vector<ListEntry> found;
    for (size_t i = 0; ok && !parts.missing() && i < entries.size(); i++) {
        found.clear();
        ok = parts.read(logged_entry(entries[i]).c_str(), found);
        if (ok && !found.empty())
            out[i] = std::move(found.front());
    }
    return ok;
}

bool local_entries(sqlite3 *db, int64_t now, bool unprivileged, std::vector<ListEntry> &out, int64_t *last_id)
{
    out.clear();
    const ReadTransaction moment(db);
    if (!moment.began())
        return false;
    const std::optional<int64_t> last = query_int64(db, "SELECT coalesce(max(Id), 0) FROM AutoBlockChange");
    *last_id = last.value_or(0);
    LocalParts parts;
    return (last || no_such_table(db)) &&
           (parts.prepare(db, false, now, unprivileged) ? parts.read(nullptr, out) : parts.missing());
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
