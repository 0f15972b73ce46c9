/*
 * Turns ADDRESS/PREFIX operands into the normal form that the library's network calls take, and
 * reports on the entries stored under it. An operand is parsed first, and the text formatted from
 * the parse, not the caller's own, goes on to the lookup. Reading a whole list or a page of it
 * runs through one helper that owns the returned rows, while questions about one network or
 * address use the status call. Nothing is kept between calls.
 */
#include "networks.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>

#include "calls/admin_view.h"
#include "calls/cidr.h"
#include "calls/network_page.h"
#include "core/decimal.h"
#include "core/guards.h"
#include "core/paths.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexotool {
namespace {

using NetRows = vexo::Owned<AutoBlockNetInfo, VEXOAutoBlockNetInfoFree>;

// Any value but the two list codes reads "none", so this never fails; the JSON status prints the
// raw number beside the word.
const char *status_word(int status)
{
    return status == AUTOBLOCK_STATUS_ALLOW ? "allow" : status == AUTOBLOCK_STATUS_DENY ? "deny" : "none";
}

// One page of one list's live networks, --match applied by the library.
bool networks_of(bool allow, const char *match, int32_t offset, int32_t limit, NetRows &rows, int32_t &count,
                 int32_t &total)
{
    AutoBlockNetInfo *raw = nullptr;
    if (vexo::list::network_page(allow ? 0 : 1, match, offset, limit, &raw, &count, &total) < 0)
        return false;
    // From here rows owns the array and releases it with VEXOAutoBlockNetInfoFree, so callers free
    // nothing on any path.
    rows.reset(raw);
    // Callers build a span from the pointer and count, so a null array must go with a count of 0.
    if (!rows)
        count = 0;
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
        // Only host bits have an obvious correction; an empty string here leaves the suggestion
        // out of the message.
        const std::string meant = e == vexo::net::CidrError::HostBits ? network_meant(text) : "";
        complain(verb, "'" + shown(text) + "': " + vexo::net::cidr_reason(e) +
                           (meant.empty() ? "" : "; did you mean " + meant + "?"));
        return false;
    }
    if (deny && vexo::net::covers_loopback(n)) {
        complain(verb, "'" + shown(text) + "': a deny network may not cover loopback (127.0.0.0/8, ::1)");
        return false;
    }
    // Written on success alone, so after a rejection the caller's string is unchanged.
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
    NetRows raw;
    int32_t count = 0, total = 0;
    if (!networks_of(line.allow, line.match, line.offset, line.limit, raw, count, total))
        return failed("list");
    std::vector<ListRow> page;
    for (const AutoBlockNetInfo &r : std::span<const AutoBlockNetInfo>(raw.get(), static_cast<size_t>(count)))
        page.push_back({r.network, r.recordTime, r.expireTime, Json{{"network", r.network}, {"prefix", r.prefix}}});
    // With doc set, text is not touched and may be null; without doc, text must point to a string.
    if (doc != nullptr) {
        (*doc)["networks"] = list_page_json(total, line.offset, page);
        return kExitOk;
    }
    *text += list_table("NETWORK", page);
    // Without any network the list reads as it always has.
    if (total > 0)
        *text += std::to_string(page.size()) + " of " + count_of(total, "network", "networks") + " of the " +
                 (line.allow ? "allow" : "deny") + " list\n";
    return kExitOk;
}

bool all_networks(bool allow, std::vector<std::string> &networks)
{
    NetRows rows;
    int32_t count = 0, total = 0;
    // Offset 0 with limit -1 asks for the list unpaged, and the null match leaves it unfiltered.
    // Names are appended, so whatever the vector held before stays.
    if (!networks_of(allow, nullptr, 0, -1, rows, count, total))
        return false;
    for (const AutoBlockNetInfo &r : std::span<const AutoBlockNetInfo>(rows.get(), static_cast<size_t>(count)))
        networks.emplace_back(r.network);
    return true;
}

bool network_coverage(const char *present, Coverage &coverage)
{
    char name[52] = {};
    int32_t status = 0;
    // Both times are written straight into coverage, so its contents mean nothing to the caller
    // after a false return.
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
    // An empty name is how the library's answer shows that no entry was found; the times and the
    // origin are meaningful only with one.
    const bool row = name[0] != '\0';
    const int blocks = recent_blocks(network);
    const vexo::EntryOrigin origin = row ? origins_of({network}).front() : vexo::EntryOrigin{};
    if (line.json) {
        Json doc = {{"network", network}, {"status", status_word(status)}, {"code", status}};
        if (row) {
            put_times(doc, recorded, expires);
        } else {
            // The keys stay present as null, so a reader of the JSON finds the same fields with or
            // without an entry.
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
