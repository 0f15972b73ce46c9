/*
 * Turns coverage spans into the address ranges to deny, and works out the smallest set of changes
 * when part of them is recomputed. elements_of() filters the spans, then cuts, splits and joins
 * the ranges; Mirror::replace() fits such fresh ranges into those it already holds and records the
 * difference in a Batch. Ranges are inclusive at both ends, and the mirror relies on them not
 * overlapping, since it finds them by start address alone.
 */
#include "elements.h"

#include <algorithm>
#include <utility>

namespace vexonft {
namespace {

namespace net = vexo::net;

Bytes before(Bytes a)
{
    net::previous_address(&a);
    return a;
}

// The last address has no successor; replace() and join_neighbours() both expect the result to
// wrap round to zero there.
Bytes after(Bytes a)
{
    net::next_address(&a);
    return a;
}

// The ranges no element may hold, and the addresses no element may span.
const net::Network &loopback4()
{
    static const net::Network n = [] {
        net::Network x;
        net::parse_cidr("127.0.0.0/8", &x);
        return x;
    }();
    return n;
}

Bytes loopback6()
{
    Bytes a{};
    a[15] = 1;
    return a;
}

// The first and the last IPv4 address in IPv6 space (::ffff:0.0.0.0 and ::ffff:255.255.255.255).
Bytes mapped_first()
{
    Bytes a{};
    a[10] = a[11] = 0xff;
    return a;
}

Bytes mapped_last()
{
    Bytes a = mapped_first();
    a[12] = a[13] = a[14] = a[15] = 0xff;
    return a;
}

// Removes [lo, hi] from every element.
void cut_out(std::vector<Element> &v, const Bytes &lo, const Bytes &hi)
{
    std::vector<Element> out;
    for (const Element &e : v) {
        if (e.end < lo || hi < e.start) {
            out.push_back(e);
            continue;
        }
        // Cutting 12-14 out of 10-20 leaves 10-11 and 15-20, both with the old expiry. An element
        // wholly inside the cut meets neither condition and disappears. The strict comparisons
        // also keep before() and after() from wrapping.
        if (e.start < lo)
            out.push_back({e.start, before(lo), e.expire});
        if (hi < e.end)
            out.push_back({after(hi), e.end, e.expire});
    }
    v.swap(out);
}

// Cuts elements that hold both x-1 and x.
void split_before(std::vector<Element> &v, const Bytes &x)
{
    std::vector<Element> out;
    for (const Element &e : v) {
        // An element that starts at x is already on the right side and stays whole.
        if (e.start < x && !(e.end < x)) {
            out.push_back({e.start, before(x), e.expire});
            out.push_back({x, e.end, e.expire});
        } else {
            out.push_back(e);
        }
    }
    v.swap(out);
}

// Joins neighbours of one family and one expiry (v in address order).
void join_neighbours(std::vector<Element> &v)
{
    std::vector<Element> out;
    for (const Element &e : v) {
        // The last comparison rejects a wrap: after the highest address comes zero, which is no
        // neighbour. Comparing families keeps the splits at the edges of the IPv4 range from being
        // undone.
        if (!out.empty() && out.back().expire == e.expire && out.back().ipv4() == e.ipv4() &&
            after(out.back().end) == e.start && out.back().end < e.start) {
            out.back().end = e.end;
            continue;
        }
        out.push_back(e);
    }
    v.swap(out);
}

// Milliseconds as nftables reads a time: "10d3h4m5s120ms" (it takes a bare
// number of milliseconds only up to some 10 days).
std::string duration_text(int64_t ms)
{
    // Units that come to zero are left out: 90061001 gives "1d1h1m1s1ms", 5000 gives "5s". Zero
    // would give an empty text, so the caller passes at least 1.
    std::string t;
    for (auto [unit, name] : {std::pair{int64_t{86400000}, "d"}, {3600000, "h"}, {60000, "m"}, {1000, "s"}, {1, "ms"}})
        if (ms >= unit) {
            t += std::to_string(ms / unit) + name;
            ms %= unit;
        }
    return t;
}

} // namespace

bool Element::ipv4() const { return net::is_mapped(start); }

// The expiry second itself is still denied: with expire 100 the element is live at 100999 ms and
// expired at 101000. Widening to 64 bits before adding 1 avoids overflow at the largest int32_t.
bool expired(const Element &e, int64_t nowMs) { return e.expire != 0 && (int64_t{e.expire} + 1) * 1000 <= nowMs; }

void elements_of(const std::vector<vexo::cover::Span> &spans, std::vector<Element> *elements,
                 std::vector<Boundary> *boundaries)
{
    std::vector<Element> v;
    for (const vexo::cover::Span &s : spans) {
        if (!s.deny)
            continue;
        // An allow expiry of 0 never runs out, and a deny expiry of 0 outlasts any other. Allow
        // 100 with deny 200 gives a boundary at 101; with both at 200 there is none.
        if (s.allow) {
            // The allow entry wins while it lasts; the span is denied after
            // it only when a deny entry outlasts it.
            if (*s.allow != 0 && (*s.deny == 0 || *s.deny > *s.allow))
                boundaries->push_back({int64_t{*s.allow} + 1, s.start, s.end});
            continue;
        }
        v.push_back({s.start, s.end, *s.deny});
    }
    cut_out(v, loopback4().first, loopback4().last);
    cut_out(v, loopback6(), loopback6());
    // Element::ipv4() looks at the start address only, so these two splits are what make its
    // answer hold for the whole element.
    split_before(v, mapped_first());
    split_before(v, after(mapped_last()));
    join_neighbours(v);
    elements->insert(elements->end(), v.begin(), v.end());
}

std::string element_text(const Element &e, int64_t nowMs, bool withTimeout)
{
    std::string t = net::format_address(e.start);
    if (e.start != e.end)
        t += "-" + net::format_address(e.end);
    t += " . 0-255";
    // With expire 100 and nowMs 98500, 2500 ms remain, written "2s500ms". An element already past
    // its time gets 1 ms.
    if (withTimeout && e.expire != 0)
        t += " timeout " + duration_text(std::max<int64_t>(1, (int64_t{e.expire} + 1) * 1000 - nowMs));
    return t;
}

// With add(), keeps an element out of both sets at once: deleting and re-adding the same one
// leaves no work for the kernel.
void Batch::remove(const Element &e)
{
    if (added.erase(e) == 0)
        removed.insert(e);
}

void Batch::add(const Element &e)
{
    if (removed.erase(e) == 0)
        added.insert(e);
}

void Mirror::reset(const std::vector<Element> &elements)
{
    byStart_.clear();
    for (const Element &e : elements)
        byStart_.emplace(e.start, e);
}

void Mirror::drop_expired(int64_t nowMs)
{
    std::erase_if(byStart_, [&](const auto &kv) { return expired(kv.second, nowMs); });
}

void Mirror::replace(const Bytes &lo, const Bytes &hi, const std::vector<Element> &fresh, int64_t nowMs, Batch *batch)
{
    // The elements that overlap the range or touch it: the first one may
    // start before it.
    auto it = byStart_.upper_bound(lo);
    // upper_bound() skips an element that starts at or before lo, so the one before is checked for
    // overlapping lo or ending right next to it. At address zero nothing can lie before, and
    // before(lo) must not be used.
    if (it != byStart_.begin()) {
        auto prev = std::prev(it);
        if (!(prev->second.end < lo) || (lo != Bytes{} && prev->second.end == before(lo)))
            it = prev;
    }
    std::vector<Element> old, joined;
    const bool toEnd = after(hi) == Bytes{};
    // Touching elements are taken out too, so that they can be joined with fresh ones. Expired
    // ones leave the map without entering the batch, as the kernel has dropped them itself.
    while (it != byStart_.end() && (!(hi < it->second.start) || (!toEnd && it->second.start == after(hi)))) {
        if (!expired(it->second, nowMs))
            old.push_back(it->second);
        it = byStart_.erase(it);
    }
    // Replacing 10-20 where 5-12 and 21-30 are held keeps 5-9 and 21-30. If fresh is 10-20 with
    // the same expiry and family, all three join to 5-30, and the batch deletes the two old
    // elements and adds one.
    for (const Element &o : old) {
        if (o.start < lo)
            joined.push_back({o.start, std::min(o.end, before(lo)), o.expire});
        if (hi < o.end)
            joined.push_back({std::max(o.start, after(hi)), o.end, o.expire});
    }
    joined.insert(joined.end(), fresh.begin(), fresh.end());
    std::sort(joined.begin(), joined.end());
    join_neighbours(joined);
    // Removals must come first. An element still waiting in added from an earlier call is then
    // taken out and put back; the other way round it would drop out of the batch while the mirror
    // still held it.
    for (const Element &o : old)
        batch->remove(o);
    for (const Element &e : joined) {
        byStart_.emplace(e.start, e);
        batch->add(e);
    }
}

size_t Mirror::count(bool ipv4) const
{
    return static_cast<size_t>(
        std::count_if(byStart_.begin(), byStart_.end(), [&](const auto &kv) { return kv.second.ipv4() == ipv4; }));
}

std::vector<Element> Mirror::elements() const
{
    std::vector<Element> v;
    for (const auto &kv : byStart_)
        v.push_back(kv.second);
    return v;
}

} // namespace vexonft
