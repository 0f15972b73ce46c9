// Networks written as ADDRESS/PREFIX, and addresses as 16 bytes.
//
// Every address and network is held in IPv6 space: an IPv4 address is its
// mapped form ::ffff:a.b.c.d and an IPv4 network a.b.c.d/N is the range of
// ::ffff:a.b.c.d/(96+N). So one byte-wise comparison orders and compares both
// families, and ::ffff:10.0.0.0/104 and 10.0.0.0/8 are the same network.
//
// Pure code (no library or platform call), defined in src/net/cidr.cc; the
// tool and the fleet daemon parse and write networks with it.
#ifndef VEXO_CALLS_CIDR_H
#define VEXO_CALLS_CIDR_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexo::net {

using Bytes = std::array<uint8_t, 16>;

struct Network {
    Bytes first{};  // lowest address of the network
    Bytes last{};   // highest
    int prefix = 0; // in IPv6 space: 96 + N for IPv4 /N
    bool ipv4() const;
    int written_prefix() const { return ipv4() ? prefix - 96 : prefix; }
};

// Why a text is not a network.
enum class CidrError {
    None,
    NotAddress,  // the part before '/' is no numeric address, or no '/' at all
    Zone,        // the address carries a %zone
    BadPrefix,   // the prefix is missing, not decimal or out of 1..32 / 1..128
    MappedShort, // ::ffff:a.b.c.d/N with N below 96
    HostBits,    // bits set after the prefix
};

// Human reason for a CidrError (empty for None).
const char *cidr_reason(CidrError e);

// Parses "ADDRESS/PREFIX" exactly: IPv4 /1../32, IPv6 /1../128, an
// IPv4-mapped address only with /96 or more (it is the IPv4 network /N-96).
CidrError parse_cidr(std::string_view text, Network *out);

// Whether an address is IPv4 (its mapped form).
bool is_mapped(const Bytes &a);

// A numeric address (no prefix) into 16 bytes; false when it is none.
bool parse_address(std::string_view text, Bytes *out);

// The network of prefix bits (in IPv6 space) around address.
Network network_of(const Bytes &address, int prefix);

bool contains(const Network &n, const Bytes &address);

// Whether the network holds a loopback address: 127.0.0.0/8 or ::1, which in
// IPv6 space also covers their mapped forms.
bool covers_loopback(const Network &n);
bool is_loopback(const Bytes &address);

// Whether a network is too wide to take from another appliance: shorter than
// /8 as IPv4 or /16 as IPv6, judged on the parsed network, so an IPv4-mapped
// text (::ffff:128.0.0.0/97) is the IPv4 network it covers.
bool too_wide_to_share(const Network &n);

// "10.0.0.0/8", "2001:db8:1:2::/64": IPv4 networks in dotted form.
std::string format_network(const Network &n);
// "10.0.0.5", "2001:db8::7": an IPv4 address dotted (its present form).
std::string format_address(const Bytes &a);

// One more / one less than an address, as 128-bit numbers; false on wrap.
bool next_address(Bytes *a);
bool previous_address(Bytes *a);

} // namespace vexo::net

#endif
