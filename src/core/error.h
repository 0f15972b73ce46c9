// Recording and logging failures. Both macros name the operation's own source
// file (without directories) and the line where the failure is detected.
#ifndef VEXO_CORE_ERROR_H
#define VEXO_CORE_ERROR_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "platform/vexocore.h"

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif

namespace vexo {

// The longest text the library hands to a log: a whole syslog line, or one
// caller's text in an event or a notification. Callers' texts come from
// anyone (a service name through the setuid tool), and a log must not grow
// by what a caller chooses to send; longer texts are cut.
inline constexpr size_t kLogTextMax = 255;

// A text cut for a log; a null text stays null.
class LogText {
public:
    explicit LogText(const char *text) noexcept : null_(text == nullptr)
    {
        if (text != nullptr) {
            const size_t n = ::strnlen(text, kLogTextMax);
            std::memcpy(text_, text, n);
            text_[n] = '\0';
        }
    }
    const char *get() const noexcept { return null_ ? nullptr : text_; }

private:
    char text_[kLogTextMax + 1] = {};
    bool null_;
};

// One error line, cut to kLogTextMax bytes. glibc's printf knows %m, and
// nothing here changes errno before it is formatted.
[[gnu::format(printf, 1, 2)]] inline void log_error(const char *fmt, ...) noexcept
{
    char line[kLogTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    syslog(LOG_ERR, "%s", line);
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
