#include "networks.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>

#include "calls/admin_view.h"
#include "calls/cidr.h"
#include "core/decimal.h"
#include "core/guards.h"
#include "core/paths.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexotool {
namespace {

using NetRows = vexo::Owned<AutoBlockNetInfo, VEXOAutoBlockNetInfoFree>;

const char *status_word(int status)
{
    return status == AUTOBLOCK_STATUS_ALLOW ? "allow" : status == AUTOBLOCK_STATUS_DENY ? "deny" : "none";
}

std::string expiry_text(int32_t expires) { return expires == 0 ? std::string("never") : local_time(expires); }

// Every live network of one list, --match applied.
bool networks_of(bool allow, const char *match, std::vector<AutoBlockNetInfo> &rows)
{
    AutoBlockNetInfo *raw = nullptr;
    int32_t count = 0, total = 0;
    if (VEXOAutoBlockNetListGet(allow ? 0 : 1, 0, -1, &raw, &count, &total) < 0)
        return false;
    NetRows owned(raw);
    for (const AutoBlockNetInfo &r : std::span<const AutoBlockNetInfo>(raw, raw ? static_cast<size_t>(count) : 0))
        if (match == nullptr || std::strstr(r.network, match) != nullptr)
            rows.push_back(r);
    return true;
}

// The network that text with host bits set was meant to be: its address cut
// to its prefix ("10.0.0.1/8" is 10.0.0.0/8). Only called for HostBits, so
// both parts parse.
std::string network_meant(std::string_view text)
{
    const size_t slash = text.rfind('/');
    const std::string_view address = text.substr(0, slash);
    vexo::net::Bytes a{};
    int64_t prefix = 0;
    if (!vexo::net::parse_address(address, &a) || !vexo::decimal_value(text.substr(slash + 1), 3, prefix))
        return "";
    if (address.find(':') == std::string_view::npos)
        prefix += 96;
    return vexo::net::format_network(vexo::net::network_of(a, static_cast<int>(prefix)));
}

} // namespace

bool is_network_operand(std::string_view text) { return text.find('/') != std::string_view::npos; }

bool check_network(std::string_view verb, const char *text, bool deny, std::string &normal)
{
    vexo::net::Network n;
    vexo::net::CidrError e = vexo::net::parse_cidr(text, &n);
    if (e != vexo::net::CidrError::None) {
        const std::string meant = e == vexo::net::CidrError::HostBits ? network_meant(text) : "";
        complain(verb, "'" + shown(text) + "': " + vexo::net::cidr_reason(e) +
                           (meant.empty() ? "" : "; did you mean " + meant + "?"));
        return false;
    }
    if (deny && vexo::net::covers_loopback(n)) {
        complain(verb, "'" + shown(text) + "': a deny network may not cover loopback (127.0.0.0/8, ::1)");
        return false;
    }
    normal = vexo::net::format_network(n);
    return true;
}

bool host_network_address(const char *text, std::string &address)
{
    vexo::net::Network n;
    if (vexo::net::parse_cidr(text, &n) != vexo::net::CidrError::None || n.prefix != 128)
        return false;
    const std::string normal = vexo::net::format_network(n);
    address = normal.substr(0, normal.find('/'));
    return true;
}

int network_list_of(const std::string &network)
{
    int32_t status = 0, expires = 0, recorded = 0;
    char name[52] = {};
    if (VEXOAutoBlockNetStatusDate(network.c_str(), &status, &expires, &recorded, name, sizeof name) < 0)
        return -1;
    return status;
}

int list_networks(const CommandLine &line, std::string *text, Json *doc)
{
    std::vector<AutoBlockNetInfo> rows;
    if (!networks_of(line.allow, line.match, rows))
        return failed("list");
    const auto total = static_cast<int64_t>(rows.size());
    const int64_t from = std::min<int64_t>(line.offset, total);
    const int64_t to = line.limit < 0 ? total : std::min<int64_t>(total, from + line.limit);
    std::span<const AutoBlockNetInfo> page(rows.data() + from, static_cast<size_t>(to - from));
    const char *list = line.allow ? "allow" : "deny";

    std::vector<std::string> names;
    for (const AutoBlockNetInfo &r : page)
        names.emplace_back(r.network);
    const std::vector<vexo::EntryOrigin> origins = origins_of(names);
    if (doc != nullptr) {
        Json entries = Json::array();
        for (size_t i = 0; i < page.size(); i++) {
            const AutoBlockNetInfo &r = page[i];
            Json entry = {{"network", r.network}, {"prefix", r.prefix}};
            put_times(entry, r.recordTime, r.expireTime);
            entry["origin"] = origin_json(origins[i]);
            entries.push_back(std::move(entry));
        }
        (*doc)["networks"] = {{"total", total}, {"offset", line.offset}, {"count", page.size()},
                              {"entries", std::move(entries)}};
        return kExitOk;
    }
    std::vector<std::vector<std::string>> cells;
    for (size_t i = 0; i < page.size(); i++)
        cells.push_back({page[i].network, local_time(page[i].recordTime), expiry_text(page[i].expireTime),
                         origin_text(origins[i])});
    if (!page.empty())
        *text += table_text({"NETWORK", "RECORDED", "EXPIRES", "ORIGIN"}, cells);
    // Without any network the list reads as it always has.
    if (total > 0)
        *text += std::to_string(page.size()) + " of " + count_of(total, "network", "networks") + " of the " + list +
                 " list\n";
    return kExitOk;
}

bool all_networks(bool allow, std::vector<std::string> &networks)
{
    std::vector<AutoBlockNetInfo> rows;
    if (!networks_of(allow, nullptr, rows))
        return false;
    for (const AutoBlockNetInfo &r : rows)
        networks.emplace_back(r.network);
    return true;
}

bool network_coverage(const char *present, Coverage &coverage)
{
    char name[52] = {};
    int32_t status = 0;
    if (VEXOAutoBlockNetStatusDate(present, &status, &coverage.expires, &coverage.recorded, name, sizeof name) < 0)
        return false;
    coverage.status = status;
    coverage.network = name;
    return true;
}

int recent_blocks(const std::string &entry) { return vexo::admin::recent_blocks(entry); }

int run_network_status(const CommandLine &line)
{
    std::string network;
    if (!check_network("status", line.operands[0], false, network))
        return kExitRejected;
    int32_t status = 0, expires = 0, recorded = 0;
    char name[52] = {};
    if (VEXOAutoBlockNetStatusDate(network.c_str(), &status, &expires, &recorded, name, sizeof name) < 0)
        return failed("status");
    const bool row = name[0] != '\0';
    const int blocks = recent_blocks(network);
    const vexo::EntryOrigin origin = row ? origins_of({network}).front() : vexo::EntryOrigin{};
    if (line.json) {
        Json doc = {{"network", network}, {"status", status_word(status)}, {"code", status}};
        if (row) {
            put_times(doc, recorded, expires);
        } else {
            for (const char *key : {"recorded", "recorded_iso", "expires", "expires_iso"})
                doc[key] = nullptr;
        }
        doc["origin"] = row ? origin_json(origin) : Json(nullptr);
        doc["blocks_30_days"] = blocks;
        out_json(doc);
        return kExitOk;
    }
    out("network   " + network + "\nstatus    " + status_word(status) + "\nrecorded  " +
        (row ? local_time(recorded) : std::string("-")) + "\nexpires   " + (row ? expiry_text(expires) : "-") +
        (row ? "\norigin    " + origin_text(origin) : std::string()) + "\nblocks    " + std::to_string(blocks) + " in the last 30 days\n");
    return kExitOk;
}

} // namespace vexotool
