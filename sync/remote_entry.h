// The value of one key of the shared deny list, and the checks every entry
// read from the store passes before it reaches the local lists.
//
// Key:   /vexo/<site>/nodes/<node>/<entry>, entry an address in present
//        form or a network ADDRESS/PREFIX; the node is the key's, whatever
//        a value says.
// Value: {"expires":E,"recorded":R}, E and R seconds since the epoch, E 0
//        for never; other fields are ignored.
#ifndef VEXO_SYNC_REMOTE_ENTRY_H
#define VEXO_SYNC_REMOTE_ENTRY_H

#include <cstdint>
#include <string>
#include <string_view>

namespace vexosync {

struct EntryValue {
    int64_t expires = 0;
    int64_t recorded = 0;
    bool operator==(const EntryValue &) const = default;
};

constexpr int64_t kMaxAheadSeconds = 365LL * 86400;

std::string encode_value(const EntryValue &v);

// Parses a value without judging it; false when it is not one.
bool decode_value(std::string_view text, EntryValue &out);

// Empty when entry names one address or an acceptable network: not loopback,
// a network not covering loopback and no shorter than /8 (IPv4) or /16
// (IPv6), judged on the network as parsed. Otherwise the reason.
std::string check_entry(std::string_view entry);

// The entry as the library names it in published form: an address in
// present form, a network as ADDRESS/PREFIX; empty when check_entry refuses it.
std::string canonical_entry(std::string_view entry);

// Empty when the value may be applied at now; otherwise the reason.
std::string check_value(std::string_view text, int64_t now, EntryValue &out);

} // namespace vexosync

#endif
