// The administration commands of the tool: list, add, del, status, reset,
// attempts and check-config. Callers have made sure the real user is root.
#ifndef VEXOTOOL_ADMIN_H
#define VEXOTOOL_ADMIN_H

#include <sys/types.h>

#include "command_line.h"

namespace vexotool {

// Runs one parsed administration command for the caller (its real user,
// kept before the tool took all of root), writing its result to stdout and
// its complaints to stderr; returns the exit status.
int run_admin(const CommandLine &line, uid_t caller);

// status without an address (overview.cc).
int run_overview(const CommandLine &line);
// check-config (overview.cc): 0 when enforcement is on with valid settings.
int run_check_config(const CommandLine &line);
// attempts [ADDRESS] (attempts.cc).
int run_attempts(const CommandLine &line);
// metrics (metrics.cc).
int run_metrics(const CommandLine &line);

} // namespace vexotool

#endif
