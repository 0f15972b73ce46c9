#include "remote_entry.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "calls/cidr.h"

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
    json j = {{"expires", v.expires}, {"recorded", v.recorded}};
    if (!v.node.empty())
        j["node"] = v.node;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char *decode_value(std::string_view text, EntryValue &out)
{
    if (text.size() > kMaxValueBytes)
        return "value over 1 KiB";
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
    if (v.expires != 0 && v.expires <= now)
        return "expiry in the past";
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
            return v4 ? "network wider than /8" : "network wider than /16";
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
    return nullptr;
}

} // namespace vexosync
