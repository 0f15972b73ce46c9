#include "db/net_store.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"
#include "vexoautoblock.h"

namespace vexo::net {

namespace {

constexpr const char *kNetTables =
    "CREATE TABLE IF NOT EXISTS AutoBlockNet(First blob NOT NULL,Last blob NOT NULL,Prefix integer NOT NULL,"
    "RecordTime integer NOT NULL,ExpireTime integer NOT NULL,Deny integer NOT NULL,PRIMARY KEY(First,Last))"
    " WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS AutoBlockNetSpan(Start blob PRIMARY KEY,End blob NOT NULL,AllowExpire integer,"
    "DenyExpire integer) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS AutoBlockHistory(Entry text PRIMARY KEY,BlockTime integer NOT NULL,"
    "Duration integer NOT NULL,Count integer NOT NULL) WITHOUT ROWID;";

// Expiry as an ordered number: never (0) above every time.
constexpr int64_t kNever = INT64_MAX;
int64_t order_of(int32_t expire) { return expire == 0 ? kNever : expire; }
int32_t stored_of(int64_t order) { return order == kNever ? 0 : static_cast<int32_t>(order); }

// The latest expiry of each kind over the entries covering a span; empty:
// none of that kind.
struct Agg {
    std::optional<int64_t> allow;
    std::optional<int64_t> deny;
    bool empty() const { return !allow && !deny; }
    bool operator==(const Agg &) const = default;
    Agg with(const NetRow &r) const
    {
        Agg a = *this;
        auto &slot = r.deny != 0 ? a.deny : a.allow;
        slot = std::max(slot.value_or(INT64_MIN), order_of(r.expireTime));
        return a;
    }
};

bool live(int64_t order)
{
    return getStatusCode(0, stored_of(order)) != AUTOBLOCK_STATUS_NONE;
}

bool fail(sqlite3 *db)
{
    VEXO_LOG("%s:%d network table statement failed: %s.\n", sqlite3_errmsg(db));
    VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    return false;
}

// A 16-byte blob column; false for anything else (a row written by hand).
bool column_bytes(sqlite3_stmt *stmt, int col, Bytes *out)
{
    if (sqlite3_column_bytes(stmt, col) != 16)
        return false;
    const void *p = sqlite3_column_blob(stmt, col);
    if (p == nullptr)
        return false;
    std::memcpy(out->data(), p, 16);
    return true;
}

// An expiry as stored (never: 0); none stays none (NULL).
std::optional<int64_t> stored(const std::optional<int64_t> &order)
{
    return order ? std::optional<int64_t>(stored_of(*order)) : std::nullopt;
}

std::optional<int64_t> column_optional(sqlite3_stmt *stmt, int col)
{
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        return std::nullopt;
    return order_of(static_cast<int32_t>(sqlite3_column_int64(stmt, col)));
}

bool exec(sqlite3 *db, const char *sql) { return run_sql(db, sql) || fail(db); }

constexpr const char *kInsertSpan =
    "INSERT INTO AutoBlockNetSpan(Start,End,AllowExpire,DenyExpire) VALUES(?1,?2,?3,?4)";

// Cuts the span that holds x and starts before it into [Start, x-1] and
// [x, End], so that x begins a span.
bool split_at(sqlite3 *db, const Bytes &x)
{
    Statement find;
    if (!prepare_with(db,
                      "SELECT Start,End,AllowExpire,DenyExpire FROM AutoBlockNetSpan WHERE Start<?1 ORDER BY Start "
                      "DESC LIMIT 1",
                      &find, x))
        return fail(db);
    int rc = sqlite3_step(find.get());
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW)
        return fail(db);
    Bytes start{}, end{};
    if (!column_bytes(find.get(), 0, &start) || !column_bytes(find.get(), 1, &end) || end < x)
        return true;
    Agg agg{column_optional(find.get(), 2), column_optional(find.get(), 3)};
    Bytes before = x;
    previous_address(&before);
    if (!run_with(db, "UPDATE AutoBlockNetSpan SET End=?2 WHERE Start=?1", start, before))
        return fail(db);
    if (!run_with(db, kInsertSpan, x, end, stored(agg.allow), stored(agg.deny)))
        return fail(db);
    return true;
}

// Writes the spans of one range, merging neighbours that carry the same
// expiries and leaving out stretches no entry covers.
class SpanWriter {
public:
    explicit SpanWriter(sqlite3 *db) : db_(db) {}
    bool prepare_insert() { return prepare_with(db_, kInsertSpan, &insert_) || fail(db_); }
    bool emit(const Bytes &start, const Bytes &end, const Agg &agg)
    {
        if (pending_) {
            Bytes after = pending_->end;
            if (pending_->agg == agg && next_address(&after) && after == start) {
                pending_->end = end;
                return true;
            }
            if (!flush())
                return false;
        }
        if (!agg.empty())
            pending_ = Pending{start, end, agg};
        return true;
    }
    bool flush()
    {
        if (!pending_)
            return true;
        sqlite3_reset(insert_.get());
        bool ok = bind_all(insert_.get(), pending_->start, pending_->end, stored(pending_->agg.allow),
                           stored(pending_->agg.deny)) &&
                  sqlite3_step(insert_.get()) == SQLITE_DONE;
        pending_.reset();
        return ok || fail(db_);
    }

private:
    struct Pending {
        Bytes start, end;
        Agg agg;
    };
    sqlite3 *db_;
    Statement insert_;
    std::optional<Pending> pending_;
};

// The expiries of the rows that hold all of n: its ancestors, one probe per
// shorter prefix.
bool ancestors_of(sqlite3 *db, const Network &n, Agg *base)
{
    Statement probe;
    if (!prepare_with(db, "SELECT ExpireTime,Deny FROM AutoBlockNet WHERE First=?1 AND Last=?2", &probe))
        return fail(db);
    for (int p = 1; p < n.prefix; p++) {
        Network outer = network_of(n.first, p);
        sqlite3_reset(probe.get());
        if (!bind_all(probe.get(), outer.first, outer.last))
            return fail(db);
        int rc = sqlite3_step(probe.get());
        if (rc == SQLITE_ROW) {
            NetRow r;
            r.expireTime = static_cast<int32_t>(sqlite3_column_int64(probe.get(), 0));
            r.deny = sqlite3_column_int(probe.get(), 1);
            *base = base->with(r);
        } else if (rc != SQLITE_DONE) {
            return fail(db);
        }
    }
    return true;
}

// Removes the spans inside n, spans that reach over its ends cut there first.
bool clear_spans_in(sqlite3 *db, const Network &n)
{
    if (!split_at(db, n.first))
        return false;
    Bytes after = n.last;
    if (next_address(&after) && !split_at(db, after))
        return false;
    if (!run_with(db, "DELETE FROM AutoBlockNetSpan WHERE Start>=?1 AND Start<=?2", n.first, n.last))
        return fail(db);
    return true;
}

// The spans inside a network n, written from its rows in address order.
// Outer networks come before those inside them, so the open ones form a
// stack whose top carries the expiries of everything that covers the
// current position; base is what covers all of n.
class Sweep {
public:
    Sweep(sqlite3 *db, const Network &n, const Agg &base) : out_(db), n_(n), base_(base), pos_(n.first) {}
    bool prepare() { return out_.prepare_insert(); }

    // Takes the next row: ends the open networks that end before it, writes
    // the stretch up to it, and opens it.
    bool enter(const NetRow &r)
    {
        while (!stack_.empty() && stack_.back().last < r.net.first)
            if (!close_top())
                return false;
        if (pos_ < r.net.first) {
            Bytes before = r.net.first;
            previous_address(&before);
            if (!out_.emit(pos_, before, top()))
                return false;
            pos_ = r.net.first;
        }
        stack_.push_back({r.net.last, top().with(r)});
        return true;
    }

    // Ends every open network and writes the rest of n.
    bool finish()
    {
        while (!stack_.empty())
            if (!close_top())
                return false;
        if (!past_end_ && pos_ <= n_.last && !out_.emit(pos_, n_.last, base_))
            return false;
        return out_.flush();
    }

private:
    struct Open {
        Bytes last;
        Agg agg;
    };

    Agg top() const { return stack_.empty() ? base_ : stack_.back().agg; }

    // Ends the innermost open network: the stretch from pos to its last
    // address (none when an inner network ended on the same address).
    bool close_top()
    {
        const Bytes last = stack_.back().last;
        const Agg agg = top();
        stack_.pop_back();
        if (past_end_ || last < pos_)
            return true;
        if (!out_.emit(pos_, last, agg))
            return false;
        pos_ = last;
        past_end_ = !next_address(&pos_);
        return true;
    }

    SpanWriter out_;
    const Network &n_;
    const Agg &base_;
    std::vector<Open> stack_;
    Bytes pos_;
    bool past_end_ = false; // pos ran over the last address of the space
};

// Writes the spans inside n from the rows inside it (one range of First),
// base being what covers all of n.
bool sweep_rows(sqlite3 *db, const Network &n, const Agg &base)
{
    Statement inner;
    if (!prepare_with(db,
                      "SELECT First,Last,ExpireTime,Deny FROM AutoBlockNet WHERE First>=?1 AND First<=?2 AND "
                      "Last<=?2 ORDER BY First ASC,Last DESC",
                      &inner, n.first, n.last))
        return fail(db);
    Sweep sweep(db, n, base);
    if (!sweep.prepare())
        return false;
    int rc;
    while ((rc = sqlite3_step(inner.get())) == SQLITE_ROW) {
        NetRow r;
        if (!column_bytes(inner.get(), 0, &r.net.first) || !column_bytes(inner.get(), 1, &r.net.last))
            continue;
        r.expireTime = static_cast<int32_t>(sqlite3_column_int64(inner.get(), 2));
        r.deny = sqlite3_column_int(inner.get(), 3);
        if (!sweep.enter(r))
            return false;
    }
    if (rc != SQLITE_DONE)
        return fail(db);
    return sweep.finish();
}

// Recomputes the spans inside the network n from the rows as they are now.
// Outside n nothing changed. Networks nest or are disjoint, so the rows that
// matter inside n are those that hold all of n and those inside it.
bool recompute(sqlite3 *db, const Network &n)
{
    Agg base;
    return ancestors_of(db, n, &base) && clear_spans_in(db, n) && sweep_rows(db, n, base);
}

// Whether a failed statement failed because the network tables are not
// there: a database no writer has given them yet has no networks.
bool no_net_tables(sqlite3 *db) { return std::strncmp(sqlite3_errmsg(db), "no such table", 13) == 0; }

// Whether a hand edit left the coverage stale (db/schema_snapshot_log.cc):
// 1 stale, 0 not (also on a database without the mark), -1 failure.
int coverage_stale(sqlite3 *db)
{
    Statement stmt;
    if (!prepare_with(db, "SELECT Stale FROM AutoBlockNetState WHERE Id = 1", &stmt))
        return no_net_tables(db) ? 0 : (fail(db), -1);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return fail(db), -1;
    return rc == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) != 0 ? 1 : 0;
}

// Clears the mark once the coverage holds every entry again.
bool mark_fresh(sqlite3 *db)
{
    return run_sql(db, "UPDATE AutoBlockNetState SET Stale = 0 WHERE Stale != 0") || no_net_tables(db) || fail(db);
}

// Runs change(), which writes entries and brings the spans they cover up to
// date, inside the caller's transaction: when the coverage was stale before
// (a hand edit), recomputed whole afterwards instead; then no longer stale.
template <typename Change> bool keeping_coverage(sqlite3 *db, Change change)
{
    const int stale = coverage_stale(db);
    if (stale < 0 || !change())
        return false;
    return stale == 1 ? net_rebuild_spans(db) : mark_fresh(db);
}

} // namespace

bool ensure_net_tables(sqlite3 *db) { return exec(db, kNetTables); }

bool net_release_expired(sqlite3 *db)
{
    auto now = static_cast<int64_t>(static_cast<int32_t>(std::time(nullptr)));
    if (!run_with(db, "DELETE FROM AutoBlockNet WHERE ExpireTime<?1 AND ExpireTime!=0", now))
        return fail(db);
    if (!run_with(db,
                  "DELETE FROM AutoBlockNetSpan WHERE (AllowExpire IS NULL OR (AllowExpire<?1 AND "
                  "AllowExpire!=0)) AND (DenyExpire IS NULL OR (DenyExpire<?1 AND DenyExpire!=0))",
                  now))
        return fail(db);
    return true;
}

bool net_rebuild_spans(sqlite3 *db)
{
    // The prefix-0 "network" is the whole space: no ancestors, every row inside.
    return exec(db, "DELETE FROM AutoBlockNetSpan") && recompute(db, network_of(Bytes{}, 0)) && mark_fresh(db);
}

bool net_put(sqlite3 *db, const NetRow &row)
{
    return keeping_coverage(db, [&] {
        if (!run_with(db,
                      "INSERT OR REPLACE INTO AutoBlockNet(First,Last,Prefix,RecordTime,ExpireTime,Deny) "
                      "VALUES(?1,?2,?3,?4,?5,?6)",
                      row.net.first, row.net.last, row.net.prefix, int64_t{row.recordTime}, int64_t{row.expireTime},
                      row.deny != 0 ? 1 : 0))
            return fail(db);
        return recompute(db, row.net);
    });
}

int net_delete(sqlite3 *db, const Network &n)
{
    int result = 1;
    const bool ok = keeping_coverage(db, [&] {
        if (!run_with(db, "DELETE FROM AutoBlockNet WHERE First=?1 AND Last=?2", n.first, n.last))
            return fail(db);
        if (sqlite3_changes(db) == 0)
            return true;
        result = 0;
        return recompute(db, n);
    });
    return ok ? result : -1;
}

int net_get(sqlite3 *db, const Network &n, NetRow *row)
{
    Statement get;
    if (!prepare_with(db, "SELECT RecordTime,ExpireTime,Deny FROM AutoBlockNet WHERE First=?1 AND Last=?2", &get,
                      n.first, n.last))
        return fail(db), -1;
    switch (sqlite3_step(get.get())) {
    case SQLITE_ROW:
        row->net = n;
        column_terms(get.get(), 0, row);
        return 0;
    case SQLITE_DONE:
        return 1;
    default:
        return fail(db), -1;
    }
}

namespace {

// The coverage of an address read from the entries themselves, for a
// coverage that a hand edit left stale: every entry whose range holds it.
int coverage_from_entries(sqlite3 *db, const Bytes &address, Coverage *out)
{
    Statement rows;
    if (!prepare_with(db, "SELECT ExpireTime,Deny FROM AutoBlockNet WHERE First<=?1 AND Last>=?1", &rows, address)) {
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
    Coverage c;
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const auto expire = static_cast<int32_t>(sqlite3_column_int64(rows.get(), 0));
        if (getStatusCode(0, expire) == AUTOBLOCK_STATUS_NONE)
            continue;
        (sqlite3_column_int(rows.get(), 1) != 0 ? c.deny : c.allow) = true;
    }
    if (rc != SQLITE_DONE) {
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
    *out = c;
    return 0;
}

} // namespace

int net_coverage(sqlite3 *db, const Bytes &address, Coverage *out)
{
    const int stale = coverage_stale(db);
    if (stale < 0) {
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
    if (stale == 1)
        return coverage_from_entries(db, address, out);
    Statement span;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT End,AllowExpire,DenyExpire FROM AutoBlockNetSpan WHERE Start<=?1 ORDER BY "
                                "Start DESC LIMIT 1",
                                -1, span.out(), nullptr);
    if (rc != SQLITE_OK) {
        // Without the network tables there are no networks; anything else
        // is a failed lookup.
        if (no_net_tables(db)) {
            *out = Coverage{};
            return 0;
        }
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
    if (!bind_at(span.get(), 1, address)) {
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
    Coverage c;
    rc = sqlite3_step(span.get());
    if (rc == SQLITE_ROW) {
        Bytes end{};
        if (column_bytes(span.get(), 0, &end) && address <= end) {
            auto allow = column_optional(span.get(), 1);
            auto deny = column_optional(span.get(), 2);
            c.allow = allow && live(*allow);
            c.deny = deny && live(*deny);
        }
    } else if (rc != SQLITE_DONE) {
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        return -1;
    }
    *out = c;
    return 0;
}

bool recompute_if_stale(sqlite3 *db)
{
    const int stale = coverage_stale(db);
    if (stale != 1)
        return stale == 0;
    // In a transaction of its own, which waits for other writers like any
    // writer does; looked at again under its lock.
    if (!exec(db, "BEGIN IMMEDIATE"))
        return false;
    const int still = coverage_stale(db);
    if (still < 0 || (still == 1 && !net_rebuild_spans(db)) || !exec(db, "COMMIT")) {
        run_sql(db, "ROLLBACK");
        return false;
    }
    return true;
}

bool net_rows_covering(sqlite3 *db, const Bytes &address, std::vector<NetRow> *rows)
{
    for (int p = 128; p >= 1; p--) {
        NetRow r;
        int rc = net_get(db, network_of(address, p), &r);
        if (rc < 0)
            return no_net_tables(db);
        if (rc == 0 && getStatusCode(r.deny, r.expireTime) != AUTOBLOCK_STATUS_NONE)
            rows->push_back(r);
    }
    return true;
}

} // namespace vexo::net
