// Whether a client address is denied. The block database is root's alone, so
// an unprivileged caller asks the privileged tool, which runs the root branch
// below and answers by its exit status: 1 means denied.
#include <unistd.h>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "decide/address_decision.h"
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
    if (address == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return 0;
    }
    if (geteuid() != 0) {
        // The caller's text goes on unchanged as the one argument after
        // the option; the tool takes it as data, never as an option.
        int status = VLIBCExec(VEXO_TOOL_PATH, "--deny", address, nullptr, nullptr);
        if (status < 0) {
            VEXO_SET_ERROR(ERR_OPERATION_FAILED);
            return 0;
        }
        return status == kToolDenied ? 1 : 0;
    }
    return denied_as_root(address);
}
VEXO_BOUNDARY_CATCH(0)
