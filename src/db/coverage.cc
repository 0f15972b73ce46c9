// The coverage read of calls/coverage.h: the network spans of db/net_store.h
// with the address rows laid over them.
#include "calls/coverage.h"

#include <algorithm>
#include <cstring>

#include "core/guards.h"
#include "db/net_store.h"
#include "db/statement.h"

namespace vexo::cover {

namespace {

using net::Bytes;

bool no_such_table(sqlite3 *db) { return std::strncmp(sqlite3_errmsg(db), "no such table", 13) == 0; }

// An expiry as stored (0 never) that is live at now, or none.
std::optional<int32_t> live_expiry(sqlite3_stmt *stmt, int col, int64_t now)
{
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        return std::nullopt;
    const auto e = static_cast<int32_t>(sqlite3_column_int64(stmt, col));
    if (e != 0 && e < now)
        return std::nullopt;
    return e;
}

// The later of two expiries, never (0) above all.
std::optional<int32_t> later(std::optional<int32_t> a, std::optional<int32_t> b)
{
    if (!a || !b)
        return a ? a : b;
    if (*a == 0 || *b == 0)
        return 0;
    return std::max(*a, *b);
}

bool column_bytes(sqlite3_stmt *stmt, int col, Bytes *out)
{
    if (sqlite3_column_bytes(stmt, col) != 16 || sqlite3_column_blob(stmt, col) == nullptr)
        return false;
    std::memcpy(out->data(), sqlite3_column_blob(stmt, col), 16);
    return true;
}

// Appends the live network spans of one query, cut to [lo, hi].
bool add_spans(Statement &st, const Bytes &lo, const Bytes &hi, int64_t now, std::vector<Span> *out)
{
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        Span s;
        if (!column_bytes(st.get(), 0, &s.start) || !column_bytes(st.get(), 1, &s.end) || s.end < lo ||
            s.start > hi)
            continue;
        s.start = std::max(s.start, lo);
        s.end = std::min(s.end, hi);
        s.allow = live_expiry(st.get(), 2, now);
        s.deny = live_expiry(st.get(), 3, now);
        if (s.allow || s.deny)
            out->push_back(s);
    }
    return rc == SQLITE_DONE;
}

// The network spans of [lo, hi]: the one that reaches into lo from below,
// then those that start inside.
bool network_spans(sqlite3 *db, const Bytes &lo, const Bytes &hi, int64_t now, std::vector<Span> *out)
{
    constexpr const char *kColumns = "SELECT Start,End,AllowExpire,DenyExpire FROM AutoBlockNetSpan ";
    Statement below, inside;
    const std::string belowSql = std::string(kColumns) + "WHERE Start<?1 ORDER BY Start DESC LIMIT 1";
    if (!prepare_with(db, belowSql.c_str(), &below, lo))
        return no_such_table(db);
    const std::string insideSql = std::string(kColumns) + "WHERE Start>=?1 AND Start<=?2 ORDER BY Start";
    return add_spans(below, lo, hi, now, out) && prepare_with(db, insideSql.c_str(), &inside, lo, hi) &&
           add_spans(inside, lo, hi, now, out);
}

struct Point {
    Bytes address{};
    std::optional<int32_t> allow, deny;
};

void take_point(sqlite3_stmt *st, int col, const Bytes &a, int64_t now, std::vector<Point> *points)
{
    const std::optional<int32_t> e = live_expiry(st, col, now);
    if (!e)
        return;
    Point p{a, {}, {}};
    (sqlite3_column_int(st, col + 1) != 0 ? p.deny : p.allow) = e;
    points->push_back(p);
}

// The live address rows inside [lo, hi], in address order, one point per
// address. One address is one lookup of its row; a range reads them all.
bool address_points(sqlite3 *db, const Bytes &lo, const Bytes &hi, int64_t now, std::vector<Point> *points)
{
    Statement st;
    int rc;
    if (lo == hi) {
        const std::string present = net::format_address(lo);
        if (!prepare_with(db, "SELECT ExpireTime,Deny FROM AutoBlockIP WHERE IP=?1", &st, present.c_str()))
            return false;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
            take_point(st.get(), 0, lo, now, points);
        return rc == SQLITE_DONE;
    }
    if (!prepare_with(db, "SELECT IP,ExpireTime,Deny FROM AutoBlockIP", &st))
        return false;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        Bytes a{};
        if (net::parse_address(column_string(st.get(), 0), &a) && !(a < lo) && !(hi < a))
            take_point(st.get(), 1, a, now, points);
    }
    if (rc != SQLITE_DONE)
        return false;
    std::sort(points->begin(), points->end(), [](const Point &x, const Point &y) { return x.address < y.address; });
    // A row written by hand in another spelling of an address stands beside
    // its present-form row: they count as one.
    std::vector<Point> merged;
    for (const Point &p : *points) {
        if (!merged.empty() && merged.back().address == p.address) {
            merged.back().allow = later(merged.back().allow, p.allow);
            merged.back().deny = later(merged.back().deny, p.deny);
        } else {
            merged.push_back(p);
        }
    }
    points->swap(merged);
    return true;
}

// Lays the address points over the network spans.
class Overlay {
public:
    explicit Overlay(std::vector<Span> *out) : out_(out) {}

    void point(const Point &p, const Span *under)
    {
        Span s{p.address, p.address, p.allow, p.deny};
        if (under != nullptr) {
            s.allow = later(s.allow, under->allow);
            s.deny = later(s.deny, under->deny);
        }
        out_->push_back(s);
    }

    // The span with the points inside it, from index *next on.
    void span(const Span &s, const std::vector<Point> &points, size_t *next)
    {
        Bytes pos = s.start;
        while (*next < points.size() && !(s.end < points[*next].address)) {
            const Bytes a = points[*next].address;
            if (pos < a) {
                Bytes before = a;
                net::previous_address(&before);
                out_->push_back({pos, before, s.allow, s.deny});
            }
            point(points[(*next)++], &s);
            pos = a;
            if (a == s.end || !net::next_address(&pos))
                return;
        }
        out_->push_back({pos, s.end, s.allow, s.deny});
    }

private:
    std::vector<Span> *out_;
};

} // namespace

bool read_coverage(sqlite3 *db, const net::Bytes &lo, const net::Bytes &hi, int64_t now, std::vector<Span> *out)
{
    std::vector<Span> spans;
    std::vector<Point> points;
    if (!network_spans(db, lo, hi, now, &spans) || !address_points(db, lo, hi, now, &points))
        return false;
    out->clear();
    Overlay overlay(out);
    size_t next = 0;
    for (const Span &s : spans) {
        while (next < points.size() && points[next].address < s.start)
            overlay.point(points[next++], nullptr);
        overlay.span(s, points, &next);
    }
    while (next < points.size())
        overlay.point(points[next++], nullptr);
    return true;
}

bool refresh_coverage(sqlite3 *db) { return net::recompute_if_stale(db); }

std::optional<int64_t> last_change_id(sqlite3 *db)
{
    std::optional<int64_t> last = query_int64(db, "SELECT coalesce(max(Id),0) FROM AutoBlockChange");
    if (!last && no_such_table(db))
        return 0;
    return last;
}

std::optional<std::string> lists_digest(sqlite3 *db)
{
    // Sums over every column a decision reads, and counts: a hand edit that
    // keeps them all is not worth a query over every row at every change.
    constexpr const char *kParts[] = {
        "SELECT count(*)||','||total(ExpireTime)||','||total(RecordTime)||','||total(Deny*(ExpireTime+1))||','||"
        "total(length(IP)) FROM AutoBlockIP",
        "SELECT count(*)||','||total(ExpireTime)||','||total(Deny*(ExpireTime+1))||','||total(Prefix) FROM "
        "AutoBlockNet",
        "SELECT count(*)||','||total(AllowExpire)||','||total(DenyExpire)||','||total(length(AllowExpire)) FROM "
        "AutoBlockNetSpan",
    };
    std::string digest;
    for (const char *sql : kParts) {
        Statement st;
        if (!prepare_with(db, sql, &st)) {
            if (!no_such_table(db))
                return std::nullopt;
            digest += "-;";
            continue;
        }
        if (sqlite3_step(st.get()) != SQLITE_ROW)
            return std::nullopt;
        digest += column_string(st.get(), 0) + ";";
    }
    return digest;
}

} // namespace vexo::cover
