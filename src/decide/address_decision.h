// The rule of both address queries: an address is allowed when an allow
// entry covers it, its own row or a network; else denied when a deny entry
// does. Allow always wins. The network lookup is made only when the
// address's own row leaves the answer open.
#ifndef VEXO_DECIDE_ADDRESS_DECISION_H
#define VEXO_DECIDE_ADDRESS_DECISION_H

#include <sqlite3.h>

#include "db/net_store.h"
#include "vexoautoblock.h"

namespace vexo {

struct Decision {
    bool allowed = false;
    bool denied = false;
};

// The rule itself, from the row's status and the networks' coverage.
inline Decision decision_of(int status, bool network_allow, bool network_deny)
{
    if (status == AUTOBLOCK_STATUS_ALLOW || network_allow)
        return {true, false};
    return {false, status == AUTOBLOCK_STATUS_DENY || network_deny};
}

// For an address in present form. A failed lookup (of the row or of the
// networks) counts as no entry, as a failed status lookup always has.
inline Decision decide_address(sqlite3 *db, const char *present)
{
    int status = VEXOAutoBlockDbIpStatus(db, present);
    if (status == AUTOBLOCK_STATUS_ALLOW)
        return {true, false};
    net::Bytes a{};
    net::Coverage c;
    if (!net::parse_address(present, &a) || net::net_coverage(db, a, &c) < 0)
        return {false, status == AUTOBLOCK_STATUS_DENY};
    return decision_of(status, c.allow, c.deny);
}

} // namespace vexo

#endif
