// Counting by network: whether a record of the attempt file belongs to the
// network of the address being counted.
//
// Records hold address texts as the platform lookup printed them (inet_ntop
// text), so the network's records all begin with one of at most two known
// texts: for IPv4 the octets inside the prefix ("198.51.100." for a /24, also
// behind "::ffff:" for the mapped form), for IPv6 the groups inside the
// prefix up to the first zero group ("2001:db8:1:2:" for a /64 of
// 2001:db8:1:2::, since a group that is not zero is printed in full and never
// swallowed by "::"). A record that begins with neither is rejected by a
// comparison of a few bytes, as cheap as the per-address comparison; only
// the others are parsed. Records written in another spelling (by hand: the
// file is everybody's) may go uncounted, never wrongly counted.
#ifndef VEXO_NET_NETWORK_MATCH_H
#define VEXO_NET_NETWORK_MATCH_H

#include <optional>
#include <string>
#include <string_view>

#include "calls/cidr.h"
#include "vexoautoblock.h"

namespace vexo::net {

class NetworkMatch {
public:
    // The network to count an address in under the given prefixes, or none
    // when its family's prefix is the full length (each address by itself)
    // or the text is no numeric address.
    static std::optional<NetworkMatch> make(std::string_view address, int ipv4Prefix, int ipv6Prefix);

    bool matches(const AutoBlockEntry &e) const
    {
        if (keys_ == 0)
            return parsed_inside(e);
        // Nearly every record of another network differs in its first byte.
        const char c = e.ip[0];
        if (c != first_[0] && c != first_[1])
            return false;
        bool keyed = false;
        for (int k = 0; k < keys_ && !keyed; k++)
            keyed = begins_with(e, key_[k]);
        return keyed && parsed_inside(e);
    }
    const Network &network() const { return net_; }

private:
    static bool begins_with(const AutoBlockEntry &e, const std::string &key)
    {
        for (size_t i = 0; i < key.size(); i++)
            if (e.ip[i] != key[i])
                return false;
        return true;
    }
    bool parsed_inside(const AutoBlockEntry &e) const;

    Network net_;
    std::string key_[2];
    char first_[2] = {}; // the keys' first bytes (the one key's twice)
    int keys_ = 0;
};

} // namespace vexo::net

#endif
