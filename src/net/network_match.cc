#include "net/network_match.h"

#include <arpa/inet.h>
#include <cstdio>

#include "attempt/record_file.h"

namespace vexo::net {

std::optional<NetworkMatch> NetworkMatch::make(std::string_view address, int ipv4Prefix, int ipv6Prefix)
{
    Bytes a{};
    if (!parse_address(address, &a))
        return std::nullopt;
    const bool v4 = is_mapped(a);
    const int prefix = v4 ? 96 + ipv4Prefix : ipv6Prefix;
    if (prefix >= 128 || (v4 ? ipv4Prefix < 1 : ipv6Prefix < 1))
        return std::nullopt;
    NetworkMatch m;
    m.net_ = network_of(a, prefix);
    // Keys are at most 7 groups or 3 octets with their separators, well
    // inside a record's 40 bytes, so a key comparison never reads past it.
    if (v4) {
        std::string key;
        for (int octet = 0; octet < ipv4Prefix / 8; octet++)
            key += std::to_string(a[12 + octet]) + ".";
        if (!key.empty()) {
            m.key_[0] = key;
            m.key_[1] = "::ffff:" + key;
            m.keys_ = 2;
        }
    } else {
        std::string key;
        for (int group = 0; group < ipv6Prefix / 16; group++) {
            unsigned value = (unsigned{a[2 * group]} << 8) | a[2 * group + 1];
            if (value == 0)
                break;
            char hex[8];
            std::snprintf(hex, sizeof hex, "%x:", value);
            key += hex;
        }
        if (!key.empty()) {
            m.key_[0] = key;
            m.keys_ = 1;
        }
    }
    m.first_[0] = m.key_[0].empty() ? '\0' : m.key_[0][0];
    m.first_[1] = m.keys_ == 2 ? m.key_[1][0] : m.first_[0];
    return m;
}

bool NetworkMatch::parsed_inside(const AutoBlockEntry &e) const
{
    // The record need not be terminated: at most its 40 bytes are text, and
    // an address text of 40 characters is none.
    const std::string_view text = record_text(e);
    Bytes a{};
    return text.size() < sizeof e.ip && parse_address(text, &a) && contains(net_, a);
}

} // namespace vexo::net
