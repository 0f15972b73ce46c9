// The service name on the command line of the setuid tool. The tool runs as
// root for anyone, and the name ends up in the event log and the
// notifications, so it takes only a short, plain name: at most 64 printable
// ASCII bytes. The library cleans every name before it hands it over; the
// tool refuses any other.
#ifndef VEXO_CORE_SERVICE_NAME_H
#define VEXO_CORE_SERVICE_NAME_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace vexo {

inline constexpr size_t kServiceNameMax = 64;

inline bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7e; }

// Whether the tool takes text as a service name.
inline bool is_service_name(std::string_view text)
{
    return text.size() <= kServiceNameMax && std::all_of(text.begin(), text.end(), is_printable_ascii);
}

// A service name made fit for the tool: cut to 64 bytes, every byte that is
// not printable ASCII replaced by '?'. A null name stays null.
class ServiceName {
public:
    explicit ServiceName(const char *text) noexcept : null_(text == nullptr)
    {
        if (text == nullptr)
            return;
        const size_t n = ::strnlen(text, kServiceNameMax);
        for (size_t i = 0; i < n; i++)
            text_[i] = is_printable_ascii(text[i]) ? text[i] : '?';
        text_[n] = '\0';
    }
    const char *get() const noexcept { return null_ ? nullptr : text_; }

private:
    char text_[kServiceNameMax + 1] = {};
    bool null_;
};

} // namespace vexo

#endif
