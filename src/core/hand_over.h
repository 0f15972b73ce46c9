// The hand-over of a caller that is not root: the privileged tool does the
// work and answers by its exit status.
#ifndef VEXO_CORE_HAND_OVER_H
#define VEXO_CORE_HAND_OVER_H

#include "core/error.h"
#include "core/paths.h"

namespace vexo {

// Runs the tool with option, address and service (a null service ends the
// arguments) and returns its exit status. When the answer cannot be learnt
// (the tool did not start, was killed, or its status was lost) the one line
// saying so is logged, ERR_OPERATION_FAILED is recorded at here and -1
// returned: the caller then refuses nobody.
inline int hand_over(const char *option, const char *address, const char *service, ErrorSite here)
{
    const int status = VLIBCExec(VEXO_TOOL_PATH, option, address, service, nullptr);
    if (status >= 0)
        return status;
    log_error("%s:%d Fail to learn the answer of [" VEXO_TOOL_PATH " %s] for [%s], vexoerr=[0x%04X]", here.file,
              here.line, option, address, VLIBCErrGet());
    here.record(ERR_OPERATION_FAILED);
    return -1;
}

} // namespace vexo

#endif
