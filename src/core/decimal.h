// Whole numbers written in decimal digits only, as the tool's arguments and
// the networks' prefixes take them: no sign, no blank, no base prefix.
#ifndef VEXO_CORE_DECIMAL_H
#define VEXO_CORE_DECIMAL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexo {

// The value of text into value; false when text is empty, has more than
// max_digits characters (at most 18, so the value cannot overflow) or holds
// anything but the digits 0-9.
constexpr bool decimal_value(std::string_view text, size_t max_digits, int64_t &value)
{
    if (text.empty() || text.size() > max_digits)
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

} // namespace vexo

#endif
