// Whether a client address is on the allow list. Unlike the denial check it
// does not look at the feature switch. An unprivileged caller asks the
// privileged tool, whose exit status 0 means allowed (the opposite sense of
// "--deny").
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "decide/address_query.h"
#include "decide/resolved_scan.h"
#include "vexoautoblock.h"

namespace {

constexpr int kToolAllowed = 0;

// Root branch: allowed when any address the text resolves to is the IPv4
// loopback in present form (so ::ffff:127.0.0.1 too, but not ::1 or other
// 127/8 addresses) or is covered by a live allow entry (row or network).
int allowed_as_root(const char *address)
{
    return vexo::any_resolved_address(address, [](const char *present, const vexo::Decision &d) {
        return std::string_view(present) == "127.0.0.1" || d.allowed;
    });
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockInWhiteList(const char *address)
try {
    return vexo::answer_address_query(address, "--in-white-list", kToolAllowed, allowed_as_root, VEXO_HERE);
}
VEXO_BOUNDARY_CATCH(0)
