// Texts on their way into a log line. What a client or a local user chooses
// (a remote host, a user or service name, an address text, a key of the
// fleet) may hold a newline that forges a line of its own, terminal
// controls, bytes that are no text at all, and be of any length. So every
// line any of our programs writes goes through here: control characters
// (C0, DEL and C1), each byte of invalid UTF-8 and the backslash itself
// become \xNN (the backslash too, so that every escape in a log is one of
// ours), valid UTF-8 stays as it is, and the result is cut to at most
// kLogTextMax bytes, never inside an escape or a character.
//
// JSON lines (events, notifications) do not come here: the JSON escapes do
// the same there.
#ifndef VEXO_CORE_LOG_TEXT_H
#define VEXO_CORE_LOG_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <syslog.h>

namespace vexo {

// The longest log line, and the longest caller's text in an event or a
// notification: a log must not grow by what a caller chooses to send.
inline constexpr size_t kLogTextMax = 255;

// Bytes of the character at the start of s when it is valid UTF-8 (no
// overlong form, no surrogate, at most U+10FFFF), not a control character
// and not the backslash; 0 when it is to be escaped.
inline size_t kept_character(std::string_view s) noexcept
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80)
        return lead >= 0x20 && lead < 0x7f && lead != '\\' ? 1 : 0;
    size_t n;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
        if (lead == 0xc2)
            low = 0xa0; // U+0080..U+009F are the C1 controls
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < low || b(1) > high)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (b(i) < 0x80 || b(i) > 0xbf)
            return 0;
    return n;
}

// Writes text escaped into out, as much as fits whole; returns the bytes
// written (no terminator). cut, when given, tells whether anything was left out.
inline size_t escape_into(std::string_view text, std::span<char> out, bool *cut = nullptr) noexcept
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t in = 0, at = 0;
    while (in < text.size()) {
        const size_t keep = kept_character(text.substr(in));
        const size_t need = keep != 0 ? keep : 4;
        if (out.size() - at < need)
            break;
        if (keep != 0) {
            std::memcpy(out.data() + at, text.data() + in, keep);
            in += keep;
        } else {
            const auto c = static_cast<unsigned char>(text[in++]);
            const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            std::memcpy(out.data() + at, esc, sizeof esc);
        }
        at += need;
    }
    if (cut != nullptr)
        *cut = in < text.size();
    return at;
}

// text escaped and cut to at most max bytes; cut tells whether it was.
inline std::string escaped(std::string_view text, size_t max = kLogTextMax, bool *cut = nullptr)
{
    std::string out(std::min(max, text.size() * 4), '\0');
    out.resize(escape_into(text, out, cut));
    return out;
}

// One log line: fmt formatted (glibc's printf knows %m; nothing here
// changes errno before it is formatted), escaped and cut to kLogTextMax
// bytes. A newline that ends fmt ends the line as it did.
class LogLine {
public:
    LogLine(const char *fmt, va_list ap) noexcept
    {
        // Every byte formatted gives at least one byte out, so twice the
        // line is more than is ever needed, and a character that the
        // formatting cut short lies beyond the end of the line.
        char raw[2 * kLogTextMax + 8];
        const int rc = std::vsnprintf(raw, sizeof raw, fmt, ap);
        size_t n = rc < 0 ? 0 : std::min(static_cast<size_t>(rc), sizeof raw - 1);
        const size_t fmt_len = std::strlen(fmt);
        const bool newline = fmt_len > 0 && fmt[fmt_len - 1] == '\n' && n > 0 && n == static_cast<size_t>(rc) &&
                             raw[n - 1] == '\n';
        if (newline)
            n--;
        size_t at = escape_into({raw, n}, std::span(text_, kLogTextMax - (newline ? 1 : 0)));
        if (newline)
            text_[at++] = '\n';
        text_[at] = '\0';
    }
    const char *c_str() const noexcept { return text_; }

private:
    char text_[kLogTextMax + 1];
};

// Writes one such line to syslog at priority.
inline void vlog_line(int priority, const char *fmt, va_list ap) noexcept
{
    const LogLine line(fmt, ap);
    syslog(priority, "%s", line.c_str());
}
[[gnu::format(printf, 2, 3)]] inline void log_line(int priority, const char *fmt, ...) noexcept
{
    va_list ap;
    va_start(ap, fmt);
    vlog_line(priority, fmt, ap);
    va_end(ap);
}

// A caller's text cut to kLogTextMax bytes for an event or a notification,
// never inside a character (the JSON escapes do the rest); a null text
// stays null.
class LogText {
public:
    explicit LogText(const char *text) noexcept : null_(text == nullptr)
    {
        if (text == nullptr)
            return;
        size_t n = ::strnlen(text, kLogTextMax + 1);
        if (n > kLogTextMax) {
            n = kLogTextMax;
            // Back to the start of the character the cut would split.
            for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80; i++)
                n--;
        }
        std::memcpy(text_, text, n);
        text_[n] = '\0';
    }
    const char *get() const noexcept { return null_ ? nullptr : text_; }

private:
    char text_[kLogTextMax + 1] = {};
    bool null_;
};

} // namespace vexo

#endif
