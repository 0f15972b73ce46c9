// The tool's report of a failed login on behalf of its caller. Defined in
// src/list (autoblock_fail_login_set.cc).
#ifndef VEXO_CALLS_REPORT_H
#define VEXO_CALLS_REPORT_H

#include <sys/types.h>

namespace vexo {

// VEXOAutoBlockFailLoginSetWithService as root, for a report that the tool
// takes from caller (its real user): a block it triggers records whether
// caller is root, and one an unprivileged caller's report triggered stays on
// this appliance (the fleet publishes it only when asked to). Must run as root.
int report_failed_login_for(const char *address, const char *service, uid_t caller);

} // namespace vexo

#endif
