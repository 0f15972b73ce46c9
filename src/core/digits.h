// Numbers written in decimal digits only: no sign, no blank, no base prefix.
// Pure code, for the parsers of the library, the tool and the fuzz targets.
#ifndef VEXO_CORE_DIGITS_H
#define VEXO_CORE_DIGITS_H

#include <cstdint>
#include <string_view>

namespace vexo {

// The value of text when it is one or more digits and at most max; false
// for anything else, and out is left alone.
inline bool parse_digits(std::string_view text, uint32_t max, uint32_t &out)
{
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max)
            return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

} // namespace vexo

#endif
