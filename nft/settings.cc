/*
 * Turns the text of the settings file into a checked Settings. Each line goes to take_line, which
 * splits it at '=', checks the value for its key and stores it, with parse_ports and the small
 * checks below it doing the detailed work. A refusal travels back up as a message, an empty string
 * meaning success. The caller's Settings is replaced only once the whole text has passed.
 */
#include "settings.h"

#include <charconv>

#include "core/key_value.h"

namespace vexonft {
namespace {

using vexo::trim;

// Takes the whole of text as a decimal number from lo to hi; *out is written only on success.
bool number_in(std::string_view text, long lo, long hi, long *out)
{
    long n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    // from_chars stops at the first character that is no digit, so "22x" is caught by comparing p
    // with the end. A number too big for long sets ec. A leading '-' is read, a leading '+' or
    // space is not.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

// A table name as nftables takes it unquoted: a letter, then letters,
// digits, '_' or '-', at most 64 in all.
bool table_name(std::string_view t)
{
    if (t.empty() || t.size() > 64 || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')))
        return false;
    // The name is pasted unquoted into nft commands, so a space or ';' here would change what they
    // mean.
    for (char c : t)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// "22" or "6000-6010", ports from 1 to 65535, a range not reversed.
bool port_or_range(std::string_view p)
{
    const size_t dash = p.find('-');
    long a = 0, b = 0;
    if (dash == std::string_view::npos)
        return number_in(p, 1, 65535, &a);
    // An open end such as "22-" fails as an empty number, and "1-2-3" fails because its second
    // part, "2-3", is not all digits.
    return number_in(p.substr(0, dash), 1, 65535, &a) && number_in(p.substr(dash + 1), 1, 65535, &b) && a <= b;
}

// "tcp:22,445 udp:2049" into groups; the reason when it is not that.
std::string parse_ports(std::string_view text, std::vector<PortGroup> &out)
{
    out.clear();
    while (!(text = trim(text)).empty()) {
        const size_t end = text.find_first_of(" \t");
        const std::string_view group = text.substr(0, end);
        // The last group has no blank after it, and substr(npos) would throw.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
        const size_t colon = group.find(':');
        PortGroup g;
        g.protocol = std::string(group.substr(0, colon));
        if (colon == std::string_view::npos || (g.protocol != "tcp" && g.protocol != "udp"))
            return "ports: not PROTOCOL:PORT[,PORT...] with tcp or udp: \"" + std::string(group.substr(0, 64)) + "\"";
        std::string_view list = group.substr(colon + 1);
        while (true) {
            const size_t comma = list.find(',');
            const std::string_view port = list.substr(0, comma);
            if (!port_or_range(port))
                return "ports: not a port from 1 to 65535 or a range of them: \"" + std::string(port.substr(0, 64)) +
                       "\"";
            g.ports.emplace_back(port);
            if (comma == std::string_view::npos)
                break;
            // After a trailing comma the list is empty, not finished, so "tcp:22," is refused at
            // the next turn.
            list = list.substr(comma + 1);
        }
        out.push_back(std::move(g));
    }
    return {};
}

std::string take_line(std::string_view line, Settings &s)
{
    // Only the first '=' splits, so a value may hold more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return "a line without '=': " + std::string(line.substr(0, 64));
    const std::string key(trim(line.substr(0, eq)));
    const std::string value(vexo::strip_quotes(trim(line.substr(eq + 1))));
    if (key == "table") {
        if (!table_name(value))
            return "table: not a letter then up to 63 letters, digits, '_' or '-': \"" + value.substr(0, 64) + "\"";
        s.table = value;
    } else if (key == "priority") {
        long n = 0;
        if (!number_in(value, -1000, 1000, &n))
            return "priority: not a number from -1000 to 1000: \"" + value.substr(0, 64) + "\"";
        s.priority = static_cast<int>(n);
    } else if (key == "action") {
        if (value != "drop" && value != "reject")
            return "action: not \"drop\" or \"reject\": \"" + value.substr(0, 64) + "\"";
        s.reject = value == "reject";
    } else if (key == "ports") {
        // parse_ports clears the list first, so a repeated key replaces the earlier value, as with
        // the other keys. An empty value leaves no groups, which means every port.
        return parse_ports(value, s.ports);
    } else if (key == "keep_on_stop") {
        if (value != "yes" && value != "no")
            return "keep_on_stop: not \"yes\" or \"no\": \"" + value.substr(0, 64) + "\"";
        s.keepOnStop = value == "yes";
    } else {
        return "unknown key: " + key.substr(0, 64);
    }
    return {};
}

} // namespace

std::string parse_settings(std::string_view text, Settings &out)
{
    // Starts from the defaults, not from what out holds.
    Settings s;
    std::string error;
    vexo::each_line(text, [&](std::string_view line) { return (error = take_line(line, s)).empty(); });
    if (!error.empty())
        return error;
    out = std::move(s);
    return {};
}

} // namespace vexonft
