// The key=value text of the platform's settings file and of the fleet
// daemon's: lines split on '\n' only (a long line is never taken for
// several), blanks around keys and values ignored, '#' starting a comment
// line, and a value optionally in matching single or double quotes.
#ifndef VEXO_CORE_KEY_VALUE_H
#define VEXO_CORE_KEY_VALUE_H

#include <charconv>
#include <cstdint>
#include <string_view>

namespace vexo {

inline std::string_view trim(std::string_view s)
{
    const char *ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The value without its matching quotes, if it has them.
inline std::string_view strip_quotes(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// The value without its quotes and the blanks inside them.
inline std::string_view unquoted(std::string_view v) { return trim(strip_quotes(v)); }

// A count: the unquoted value as a decimal number from 0 to INT32_MAX. False
// for anything else, and out is left alone.
inline bool parse_count(std::string_view v, int32_t &out)
{
    v = unquoted(v);
    long long value = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || value < 0 || value > INT32_MAX)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

// Calls fn(number, line) for each line of text (numbered from 1), trimmed,
// that is neither blank nor a comment, until fn returns false. False when it
// did.
template <typename Fn> bool each_numbered_line(std::string_view text, Fn fn)
{
    for (int number = 1; !text.empty(); number++) {
        const size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.front() != '#' && !fn(number, line))
            return false;
    }
    return true;
}

// As each_numbered_line, without the numbers.
template <typename Fn> bool each_line(std::string_view text, Fn fn)
{
    return each_numbered_line(text, [&](int, std::string_view line) { return fn(line); });
}

// Calls fn(key, value), both trimmed, for each line with a '=' (others are
// skipped), until fn returns false. False when it did.
template <typename Fn> bool each_setting(std::string_view text, Fn fn)
{
    return each_line(text, [&](std::string_view line) {
        const size_t eq = line.find('=');
        return eq == std::string_view::npos || fn(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    });
}

} // namespace vexo

#endif
