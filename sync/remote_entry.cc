/*
 * Turns the value of a deny list key into JSON and back, and decides whether its times and its
 * entry name are acceptable. Decoding is kept apart from judging the times, which depends on the
 * clock; check_value chains the two and stops at the first reason. canonical_entry relies on
 * check_entry before it formats anything. The functions share no state, and the decoders write
 * their output only on success.
 */
#include "remote_entry.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "calls/cidr.h"

namespace vexosync {
namespace {

using nlohmann::json;

bool read_int(const json &j, const char *name, int64_t &out)
{
    auto it = j.find(name);
    // A quoted number or one with a fraction, such as "5" or 5.0, counts as missing.
    if (it == j.end() || !it->is_number_integer())
        return false;
    out = it->get<int64_t>();
    return true;
}

} // namespace

std::string encode_value(const EntryValue &v)
{
    json j = {{"expires", v.expires}, {"recorded", v.recorded}};
    if (!v.node.empty())
        j["node"] = v.node;
    // With the replace handler a node name that is not valid UTF-8 gets replacement characters; by
    // default dump would throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char *decode_value(std::string_view text, EntryValue &out)
{
    if (text.size() > kMaxValueBytes)
        return "value over 1 KiB";
    // The false turns exceptions off: malformed text gives a discarded value, tested next.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return "value not a JSON object";
    EntryValue v;
    if (!read_int(j, "expires", v.expires) || !read_int(j, "recorded", v.recorded))
        return "expires or recorded missing or not an integer";
    auto node = j.find("node");
    if (node != j.end() && node->is_string())
        v.node = node->get<std::string>();
    out = std::move(v);
    return nullptr;
}

const char *judge_value(const EntryValue &v, int64_t now)
{
    // Zero means no expiry, so it passes here and, being small, the next test too.
    if (v.expires != 0 && v.expires <= now)
        return "expiry in the past";
    // The limit itself is allowed: at now 1000000 an expiry of 32536000 passes and 32536001 is
    // refused.
    if (v.expires > now + kMaxAheadSeconds)
        return "expiry more than 365 days ahead";
    if (v.recorded < 0 || v.recorded > INT32_MAX)
        return "bad record time";
    return nullptr;
}

const char *check_value(std::string_view text, int64_t now, EntryValue &out)
{
    EntryValue v;
    if (const char *why = decode_value(text, v))
        return why;
    if (const char *why = judge_value(v, now))
        return why;
    out = std::move(v);
    return nullptr;
}

const char *check_entry(std::string_view entry)
{
    if (entry.empty() || entry.size() > kMaxEntryBytes)
        return "not an address";
    if (entry.find('/') == std::string_view::npos) {
        vexo::net::Bytes address{};
        if (!vexo::net::parse_address(entry, &address))
            return "not an address";
        return vexo::net::is_loopback(address) ? "loopback" : nullptr;
    }
    vexo::net::Network n;
    if (vexo::net::CidrError e = vexo::net::parse_cidr(entry, &n); e != vexo::net::CidrError::None)
        return e == vexo::net::CidrError::NotAddress ? "not an address" : "bad prefix length";
    // The wording follows the address family, with an IPv4-mapped network reported by the IPv4
    // limit.
    if (vexo::net::too_wide_to_share(n))
        return n.ipv4() || vexo::net::is_mapped(n.last) ? "network wider than /8" : "network wider than /16";
    if (vexo::net::covers_loopback(n))
        return "covers loopback";
    return nullptr;
}

std::string canonical_entry(std::string_view entry)
{
    if (check_entry(entry) != nullptr)
        return {};
    vexo::net::Network n;
    if (vexo::net::parse_cidr(entry, &n) == vexo::net::CidrError::None)
        return vexo::net::format_network(n);
    // One address is its network of one address, without the prefix.
    vexo::net::Bytes a{};
    vexo::net::parse_address(entry, &a);
    // Formatting through the network form gives addresses and networks one spelling; the cut at
    // the last '/' then drops the prefix. The parse result above needs no test, since check_entry
    // has accepted the address.
    const std::string one = vexo::net::format_network(vexo::net::network_of(a, 128));
    return one.substr(0, one.rfind('/'));
}

} // namespace vexosync
