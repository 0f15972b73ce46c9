// The times people read, in one form for the tool and the PAM module: local
// time with its zone ("2026-12-24 09:30:00 CET") and UTC in ISO 8601
// ("2026-12-24T08:30:00Z"). Header only: the PAM module reaches the library
// through its exported calls alone.
#ifndef VEXO_CORE_TIME_TEXT_H
#define VEXO_CORE_TIME_TEXT_H

#include <cstdint>
#include <ctime>
#include <string>

namespace vexo {

// Empty when the time cannot be converted or written.
inline std::string local_time_text(int64_t t)
{
    const time_t when = static_cast<time_t>(t);
    struct tm tm {};
    char text[64];
    if (localtime_r(&when, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
        return {};
    return text;
}

inline std::string iso_time_text(int64_t t)
{
    const time_t when = static_cast<time_t>(t);
    struct tm tm {};
    char text[32];
    if (gmtime_r(&when, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return {};
    return text;
}

} // namespace vexo

#endif
