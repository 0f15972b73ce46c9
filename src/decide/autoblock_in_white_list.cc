// Whether a client address is on the allow list. Unlike the denial check it
// does not look at the feature switch. An unprivileged caller asks the
// privileged tool, whose exit status 0 means allowed (the opposite sense of
// "--deny").
#include <algorithm>
#include <span>
#include <string_view>
#include <unistd.h>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

constexpr int kMaxResolved = 20;
constexpr int kToolAllowed = 0;

// Root branch: allowed when any address the text resolves to is the IPv4
// loopback in present form (so ::ffff:127.0.0.1 too, but not ::1 or other
// 127/8 addresses) or has a live allow row.
int allowed_as_root(const char *address)
{
    ResolvedAddress resolved[kMaxResolved] = {};
    int n = VEXONetLookupIP(address, resolved, kMaxResolved, 0);
    if (n <= 0)
        return 0;
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return 0;
    char present[46] = {};
    for (const ResolvedAddress &r : std::span(resolved, static_cast<size_t>(std::min(n, kMaxResolved)))) {
        if (VEXOAutoBlockIPToPresentFormat(r.addr, present, sizeof present) < 0)
            continue;
        if (std::string_view(present) == "127.0.0.1")
            return 1;
        if (VEXOAutoBlockDbIpStatus(db.get(), present) == AUTOBLOCK_STATUS_ALLOW)
            return 1;
    }
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockInWhiteList(const char *address)
{
    return VEXO_GUARDED(0, [&] {
        if (address == nullptr) {
            VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
            return 0;
        }
        if (geteuid() != 0) {
            int status = VLIBCExec(VEXO_TOOL_PATH, "--in-white-list", address, nullptr, nullptr);
            if (status < 0) {
                VEXO_SET_ERROR(ERR_OPERATION_FAILED);
                return 0;
            }
            return status == kToolAllowed ? 1 : 0;
        }
        return allowed_as_root(address);
    });
}
