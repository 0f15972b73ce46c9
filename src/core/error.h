// Recording and logging failures. Both macros name the operation's own source
// file (without directories) and the line where the failure is detected.
#ifndef VEXO_CORE_ERROR_H
#define VEXO_CORE_ERROR_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "core/log_text.h"
#include "platform/vexocore.h"

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

namespace vexo {

// One error line, escaped and cut to kLogTextMax bytes (core/log_text.h).
[[gnu::format(printf, 1, 2)]] inline void log_error(const char *fmt, ...) noexcept
{
    va_list ap;
    va_start(ap, fmt);
    vlog_line(LOG_ERR, fmt, ap);
    va_end(ap);
}

// Where a helper records a failure of its caller's operation: that
// operation's file and line (VEXO_HERE). Without a file nothing is recorded.
struct ErrorSite {
    const char *file;
    int line;
    void record(int code) const
    {
        if (file != nullptr)
            VLIBCErrSetEx(code, file, line);
    }
};
inline constexpr ErrorSite kUnrecorded{nullptr, 0};

} // namespace vexo

#define VEXO_HERE (::vexo::ErrorSite{__FILE_NAME__, __LINE__})

// Records code in the platform error slot.
#define VEXO_SET_ERROR(code) VLIBCErrSetEx((code), __FILE_NAME__, __LINE__)

// Writes one error line; fmt begins with "%s:%d ", filled with file and line.
#define VEXO_LOG(fmt, ...) ::vexo::log_error(fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif
