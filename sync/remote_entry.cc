#include "remote_entry.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "calls/cidr.h"
#include "settings.h"

namespace vexosync {
namespace {

using nlohmann::json;

bool read_int(const json &j, const char *name, int64_t &out)
{
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer())
        return false;
    out = it->get<int64_t>();
    return true;
}

} // namespace

std::string encode_value(const EntryValue &v)
{
    json j = {{"expires", v.expires}, {"recorded", v.recorded}, {"node", v.node}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool decode_value(std::string_view text, EntryValue &out)
{
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    EntryValue v;
    auto node = j.find("node");
    if (!read_int(j, "expires", v.expires) || !read_int(j, "recorded", v.recorded) || node == j.end() ||
        !node->is_string())
        return false;
    v.node = node->get<std::string>();
    out = std::move(v);
    return true;
}

std::string check_entry(std::string_view entry)
{
    if (entry.empty() || entry.size() > 63)
        return "not an address";
    size_t slash = entry.find('/');
    std::string addr(entry.substr(0, slash));
    unsigned char bytes[16] = {};
    bool v4 = inet_pton(AF_INET, addr.c_str(), bytes) == 1;
    if (!v4 && inet_pton(AF_INET6, addr.c_str(), bytes) != 1)
        return "not an address";
    int width = v4 ? 32 : 128;
    int bits = width;
    if (slash != std::string_view::npos) {
        std::string_view len = entry.substr(slash + 1);
        auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits, 10);
        if (ec != std::errc() || p != len.data() + len.size() || len.empty() || bits < 0 || bits > width)
            return "bad prefix length";
        if (bits < (v4 ? 8 : 16))
            return "network wider than /" + std::to_string(v4 ? 8 : 16);
    }
    // In IPv6 space, as the library holds networks: IPv4 as ::ffff:a.b.c.d.
    vexo::net::Bytes address{};
    if (v4) {
        address[10] = address[11] = 0xff;
        std::memcpy(address.data() + 12, bytes, 4);
    } else {
        std::memcpy(address.data(), bytes, 16);
    }
    if (vexo::net::covers_loopback(vexo::net::network_of(address, v4 ? 96 + bits : bits)))
        return "covers loopback";
    return {};
}

std::string check_value(std::string_view text, int64_t now, EntryValue &out)
{
    EntryValue v;
    if (!decode_value(text, v))
        return "value is not {\"expires\":N,\"recorded\":N,\"node\":\"...\"}";
    if (v.expires != 0 && v.expires <= now)
        return "expiry in the past";
    if (v.expires > now + kMaxAheadSeconds)
        return "expiry more than 365 days ahead";
    if (v.recorded < 0 || v.recorded > INT32_MAX)
        return "bad record time";
    if (!safe_component(v.node))
        return "bad node name";
    out = std::move(v);
    return {};
}

} // namespace vexosync
