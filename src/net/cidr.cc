/*
 * Turns address and network text into 16 bytes and back, and tells whether an address lies in a
 * network. Both families share one form: an IPv4 address is held mapped behind ::ffff:, its prefix
 * counted 96 higher than written, so masking and comparing need no second path. parse_cidr leads
 * text through parse_into, parse_prefix and network_of; the first and last address that result are
 * what contains and the loopback tests compare.
 */
#include "calls/cidr.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/decimal.h"

namespace vexo::net {

namespace {

constexpr Bytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

// Parses the address part, NUL-terminated in a bounded copy: inet_pton needs
// a terminator and the text may be any bytes.
bool parse_into(std::string_view text, Bytes *out, bool *v4)
{
    // A NUL inside the text is refused because inet_pton would stop there and accept what comes
    // before it.
    char buf[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    Bytes b{};
    if (text.find(':') == std::string_view::npos) {
        in_addr a4{};
        if (inet_pton(AF_INET, buf, &a4) != 1)
            return false;
        b = kMappedPrefix;
        std::memcpy(b.data() + 12, &a4, 4);
        *v4 = true;
    } else {
        if (inet_pton(AF_INET6, buf, b.data()) != 1)
            return false;
        *v4 = false;
    }
    *out = b;
    return true;
}

// Decimal 1..max without sign, blanks or leading zeros.
bool parse_prefix(std::string_view text, int max, int *out)
{
    int64_t v = 0;
    if (text.starts_with('0') || !vexo::decimal_value(text, 3, v) || v < 1 || v > max)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

// /96 itself stays IPv6: IPv4 has no /0.
bool is_mapped(const Bytes &a) { return std::memcmp(a.data(), kMappedPrefix.data(), 12) == 0; }

bool Network::ipv4() const { return prefix > 96 && is_mapped(first); }

const char *cidr_reason(CidrError e)
{
    switch (e) {
    case CidrError::None:
        return "";
    case CidrError::NotAddress:
        return "not ADDRESS/PREFIX with a numeric address";
    case CidrError::Zone:
        return "a network takes no zone";
    case CidrError::BadPrefix:
        return "prefix out of range (IPv4 1..32, IPv6 1..128)";
    case CidrError::MappedShort:
        return "an IPv4-mapped network needs a prefix of 96 or more";
    case CidrError::HostBits:
        return "host bits set after the prefix";
    }
    return "";
}

bool parse_address(std::string_view text, Bytes *out)
{
    bool v4 = false;
    return parse_into(text, out, &v4);
}

Network network_of(const Bytes &address, int prefix)
{
    Network n;
    n.prefix = prefix;
    for (int i = 0; i < 16; i++) {
        int bits = prefix - i * 8; // bits of this byte inside the prefix
        // For an IPv4 /20, held as 116, byte 14 has 116 - 112 = 4 bits inside and gets mask 0xf0;
        // the bytes before it get 0xff and byte 15 gets 0.
        uint8_t mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
        n.first[i] = address[i] & mask;
        n.last[i] = address[i] | static_cast<uint8_t>(~mask);
    }
    return n;
}

CidrError parse_cidr(std::string_view text, Network *out)
{
    // Tested first, so that fe80::1%eth0/64 is told about its zone and not refused as no address.
    if (text.find('%') != std::string_view::npos)
        return CidrError::Zone;
    size_t slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return CidrError::NotAddress;
    Bytes a{};
    bool v4 = false;
    if (!parse_into(text.substr(0, slash), &a, &v4))
        return CidrError::NotAddress;
    int prefix = 0;
    if (!parse_prefix(text.substr(slash + 1), v4 ? 32 : 128, &prefix))
        return CidrError::BadPrefix;
    if (v4)
        prefix += 96;
    else if (is_mapped(a) && prefix < 96)
        return CidrError::MappedShort;
    Network n = network_of(a, prefix);
    if (n.first != a)
        return CidrError::HostBits;
    *out = n;
    return CidrError::None;
}

// Bytes run from the most significant down, so their lexicographic order is numeric order; both
// ends belong to the network.
bool contains(const Network &n, const Bytes &address) { return n.first <= address && address <= n.last; }

namespace {

const Network &loopback4()
{
    static const Network n = network_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 0}, 104);
    return n;
}
constexpr Bytes kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

} // namespace

bool is_loopback(const Bytes &address) { return contains(loopback4(), address) || address == kLoopback6; }

bool covers_loopback(const Network &n)
{
    // Two prefixes overlap exactly when one holds the other's first address.
    return contains(n, loopback4().first) || contains(loopback4(), n.first) || contains(n, kLoopback6);
}

std::string format_address(const Bytes &a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (is_mapped(a))
        inet_ntop(AF_INET, a.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, a.data(), text, sizeof text);
    return text;
}

bool too_wide_to_share(const Network &n)
{
    // Any prefix of 96 or less that holds mapped addresses holds all of IPv4.
    if (n.ipv4() || (n.prefix <= 96 && is_mapped(n.last)))
        return n.prefix < 96 + 8;
    return n.prefix < 16;
}

std::string format_network(const Network &n)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (n.ipv4())
        inet_ntop(AF_INET, n.first.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, n.first.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(n.written_prefix());
}

bool next_address(Bytes *a)
{
    for (int i = 15; i >= 0; i--)
        if (++(*a)[i] != 0)
            return true;
    return false;
}

// Borrows the same way: a byte that was 0 becomes 0xff. The all-zero address returns false and is
// left as all ones.
bool previous_address(Bytes *a)
{
    for (int i = 15; i >= 0; i--)
        if ((*a)[i]-- != 0)
            return true;
    return false;
}

} // namespace vexo::net
