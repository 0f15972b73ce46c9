// The kernel's view of the coverage: elements of the deny sets, and the
// in-memory copy of what the sets hold now.
//
// An element is a range of addresses (IPv6 space, net/cidr.h) that is denied
// until its expiry: a coverage span with a live deny expiry and no live allow
// entry. Where an allow entry covers a span but runs out before its deny
// entries do, the span is denied from the second after the allow expiry on,
// a change no element timeout can carry: the span is a boundary, recomputed
// at that time. Loopback (127.0.0.0/8, ::1) is never an element, whatever
// covers it, and no element spans both families: IPv4 (mapped) ranges go to
// the IPv4 set.
#ifndef VEXO_NFT_ELEMENTS_H
#define VEXO_NFT_ELEMENTS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "calls/coverage.h"

namespace vexonft {

using vexo::net::Bytes;

struct Element {
    Bytes start{}, end{};
    int32_t expire = 0; // last second denied, as the lists store it; 0 never
    bool ipv4() const;
    auto key() const { return std::tie(start, end, expire); }
    bool operator<(const Element &o) const { return key() < o.key(); }
    bool operator==(const Element &o) const { return key() == o.key(); }
};

struct Boundary {
    int64_t at; // second from which the range's answer changes
    Bytes lo, hi;
    auto key() const { return std::tie(at, lo, hi); }
    bool operator<(const Boundary &o) const { return key() < o.key(); }
};

// The elements of coverage spans (in address order), and their boundaries.
void elements_of(const std::vector<vexo::cover::Span> &spans, std::vector<Element> *elements,
                 std::vector<Boundary> *boundaries);

// The element as nftables writes it, with its timeout counted from nowMs
// (milliseconds since the epoch): "192.0.2.1-192.0.2.9 . 0-255 timeout 5000ms".
std::string element_text(const Element &e, int64_t nowMs, bool withTimeout);

// Element changes for the kernel: what to delete, what to add. An element
// added and deleted again before the batch is run cancels out.
struct Batch {
    std::set<Element> removed, added;
    void remove(const Element &e);
    void add(const Element &e);
    bool empty() const { return removed.empty() && added.empty(); }
};

// What the kernel's sets hold, as the daemon put it there.
class Mirror {
public:
    void reset(const std::vector<Element> &elements);
    // Replaces what the sets hold inside [lo, hi] by fresh (elements inside
    // it), recording the kernel's changes in batch. Parts of elements that
    // reach over the range stay; neighbours of equal expiry are joined.
    void replace(const Bytes &lo, const Bytes &hi, const std::vector<Element> &fresh, int64_t nowMs, Batch *batch);
    // Forgets the elements whose timeout has run out in the kernel.
    void drop_expired(int64_t nowMs);
    size_t count(bool ipv4) const;
    std::vector<Element> elements() const;

private:
    std::map<Bytes, Element> byStart_;
};

// Whether the element's timeout has run out at nowMs.
bool expired(const Element &e, int64_t nowMs);

} // namespace vexonft

#endif
