// The value of one key of the shared deny list, and the checks every entry
// read from the store passes before it reaches the local lists.
//
// Key:   /vexo/<site>/nodes/<node>/<entry>, entry an address in present
//        form or a network ADDRESS/PREFIX; the node is the key's, whatever
//        a value says.
// Value: {"expires":E,"recorded":R} and optional fields, E and R seconds
//        since the epoch, E 0 for never; at most 1 KiB. Fields this version
//        does not know are ignored, so later ones may add some.
//
// The checks answer nullptr for a fit entry, else the reason: a fixed text,
// so a change waiting to be applied carries it without a copy and skips are
// counted by it.
#ifndef VEXO_SYNC_REMOTE_ENTRY_H
#define VEXO_SYNC_REMOTE_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexosync {

struct EntryValue {
    int64_t expires = 0;
    int64_t recorded = 0;
    std::string node; // optional, written by former versions; never trusted
    bool same_times(const EntryValue &o) const { return expires == o.expires && recorded == o.recorded; }
};

constexpr int64_t kMaxAheadSeconds = 365LL * 86400;
constexpr size_t kMaxValueBytes = 1024;
constexpr size_t kMaxEntryBytes = 63;

// The longest base64 text of a value within the cap: longer ones are
// refused before they are decoded.
constexpr size_t kMaxEncodedValue = (kMaxValueBytes + 2) / 3 * 4;

std::string encode_value(const EntryValue &v);

// Decodes a value: within the cap, a JSON object with integer "expires" and
// "recorded". Its times are not judged.
const char *decode_value(std::string_view text, EntryValue &out);

// Judges a decoded value's times at now.
const char *judge_value(const EntryValue &v, int64_t now);

// Both of the above.
const char *check_value(std::string_view text, int64_t now, EntryValue &out);

// Whether entry names one address or an acceptable network: not loopback, a
// network not covering loopback and, judged as parsed (an IPv4-mapped
// network is its IPv4 network), no shorter than /8 (IPv4) or /16 (IPv6).
const char *check_entry(std::string_view entry);

// The entry as the library names it in published form: an address in
// present form, a network as ADDRESS/PREFIX; empty when check_entry refuses it.
std::string canonical_entry(std::string_view entry);

} // namespace vexosync

#endif
