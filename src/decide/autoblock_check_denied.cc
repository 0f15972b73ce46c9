// Whether a client address is denied. The block database is root's alone, so
// an unprivileged caller asks the privileged tool, which runs the root branch
// below and answers by its exit status: 1 means denied.
#include <algorithm>
#include <span>
#include <unistd.h>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

constexpr int kMaxResolved = 20;
constexpr int kToolDenied = 1;

// Root branch: denied when any address the text resolves to has a live deny
// row, and only while the feature is on.
int denied_as_root(const char *address)
{
    if (VEXOAutoBlockIsEnabled() == 0)
        return 0;
    ResolvedAddress resolved[kMaxResolved] = {};
    int n = VEXONetLookupIP(address, resolved, kMaxResolved, 0);
    if (n <= 0)
        return 0;
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return 0;
    char present[46] = {};
    for (const ResolvedAddress &r : std::span(resolved, static_cast<size_t>(std::min(n, kMaxResolved)))) {
        // An entry without a present form is skipped; a failed lookup (-1)
        // counts as not denied.
        if (VEXOAutoBlockIPToPresentFormat(r.addr, present, sizeof present) < 0)
            continue;
        if (VEXOAutoBlockDbIpStatus(db.get(), present) == AUTOBLOCK_STATUS_DENY)
            return 1;
    }
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockCheckDenied(const char *address)
{
    return VEXO_GUARDED(0, [&] {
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
    });
}
