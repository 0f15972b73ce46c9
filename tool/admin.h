// The administration commands of the tool: list, add, del, status, reset.
// Callers have made sure the real user is root.
#ifndef VEXOTOOL_ADMIN_H
#define VEXOTOOL_ADMIN_H

#include "command_line.h"

namespace vexotool {

// Runs one parsed administration command, writing its result to stdout and
// its complaints to stderr; returns the exit status.
int run_admin(const CommandLine &line);

} // namespace vexotool

#endif
