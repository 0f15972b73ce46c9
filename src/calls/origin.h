// Why an entry is on a list: the kinds of origin and what each records.
// Stored by the block database (src/db/entry_origin.h, which defines
// origin_entry); the tool reads them through calls/admin_view.h.
#ifndef VEXO_CALLS_ORIGIN_H
#define VEXO_CALLS_ORIGIN_H

#include <cstdint>
#include <optional>
#include <string>

#include "calls/cidr.h"

namespace vexo {

// Stored as these numbers; do not renumber.
enum class OriginKind : int {
    Unset = 0,     // no origin stored: an entry older than origins, a legacy entry, a hand edit
    Automatic = 1, // the failed logins of one address reached the threshold
    Manual = 2,    // added through the C API (the tool's add among its callers)
    Fleet = 3,     // applied from the site's shared list
    Network = 4,   // the failed logins of a network's addresses together reached the threshold
};

struct EntryOrigin {
    OriginKind kind = OriginKind::Unset;
    std::optional<std::string> service; // automatic, network: the service of the report that triggered it
    std::optional<int64_t> failures;    // automatic, network: the failures counted when it was blocked
    std::optional<int64_t> uid;         // manual: the login uid of the calling process; none when unset
    std::optional<std::string> node;    // fleet: the node it came from
    std::optional<int64_t> prefix;      // network: the prefix counted by (24 for an IPv4 /24)
    std::optional<int64_t> counted;     // network: the addresses whose failures counted
    // Automatic and network: whether the triggering report came from a root
    // process and not through the tool on behalf of an unprivileged caller.
    bool privileged = true;
};

// The Entry of a network: "net:" and its first address as 32 hex digits in
// IPv6 space, "/" and its prefix in IPv6 space, as the change log writes it.
std::string origin_entry(const net::Network &network);

} // namespace vexo

#endif
