// Whether a client address is denied. The block database is root's alone, so
// an unprivileged caller asks the privileged tool, which runs the root branch
// below and answers by its exit status: 1 means denied.
#include "core/boundary.h"
#include "core/error.h"
#include "decide/address_query.h"
#include "decide/resolved_scan.h"
#include "vexoautoblock.h"

namespace {

constexpr int kToolDenied = 1;

// Root branch: denied when any address the text resolves to is covered by a
// live deny entry and by no allow entry, and only while the feature is on.
int denied_as_root(const char *address)
{
    if (VEXOAutoBlockIsEnabled() == 0)
        return 0;
    // A failed status lookup counts as not denied.
    return vexo::any_resolved_address(address,
                                      [](const char *, const vexo::Decision &d) { return d.denied; });
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockCheckDenied(const char *address)
try {
    return vexo::answer_address_query(address, "--deny", kToolDenied, denied_as_root, VEXO_HERE);
}
VEXO_BOUNDARY_CATCH(0)
