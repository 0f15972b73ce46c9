// Recording and logging failures. Both macros name the operation's own source
// file (without directories) and the line where the failure is detected.
#ifndef VEXO_CORE_ERROR_H
#define VEXO_CORE_ERROR_H

#include <syslog.h>

#include "platform/vexocore.h"

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

// Records code in the platform error slot.
#define VEXO_SET_ERROR(code) VLIBCErrSetEx((code), __FILE_NAME__, __LINE__)

// Writes one error line; fmt begins with "%s:%d ", filled with file and line.
#define VEXO_LOG(fmt, ...) syslog(LOG_ERR, fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif
