// The administration commands, each a thin layer over the library's list
// operations: list (VEXOAutoBlockIPListGet), add (VEXOAutoBlockIPListAdd),
// del (VEXOAutoBlockIPListDel, and VEXOAutoBlockIPListDelType for --all),
// status of one address (VEXOAutoBlockIPStatusDate) and reset
// (VEXOAutoBlockFailLoginReset); the overview, check-config and attempts
// live in overview.cc and attempts.cc.
//
// The bulk operations skip items that are no numeric address without a word,
// so every address is checked here first and each rejected one is named with
// its reason; the exit status then tells whether all of them went in. Host
// names are not resolved for the lists (the list operations take numeric
// addresses only); reset resolves names, as the counting does, but only texts
// that can be host names at all. Every change made prints one line, and the
// changes of add, del and reset are written to the event log with the
// caller's uids.
#include "admin.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin_support.h"
#include "calls/cidr.h"
#include "core/guards.h"
#include "core/lookup.h"
#include "networks.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexotool {
namespace {

using SzList = vexo::Owned<VLIBCSzList, VLIBCSzListFree>;
using Rows = vexo::Owned<AutoBlockIPInfo, VEXOAutoBlockIPInfoFree>;

// A string list of the texts; null for want of memory.
SzList to_list(const std::vector<std::string> &texts)
{
    SzList list(VLIBCSzListAlloc(static_cast<int>(std::max<size_t>(texts.size(), 1))));
    for (const std::string &text : texts) {
        if (!list)
            return list;
        VLIBCSzList *raw = list.release();
        int pushed = VLIBCSzListPush(&raw, text.c_str());
        list.reset(raw);
        if (pushed < 0)
            return nullptr;
    }
    return list;
}

// The present forms of the numeric addresses and the normal forms of the
// networks among the operands, each rejected one reported; networks sets
// whether there is a network among them.
std::vector<std::string> checked_operands(std::string_view verb, const CommandLine &line, int &rejected,
                                          bool &networks)
{
    std::vector<std::string> present;
    networks = false;
    for (const char *text : line.operands) {
        Address address;
        std::string network;
        if (is_network_operand(text)) {
            if (check_network(verb, text, verb == "add" && !line.allow, network)) {
                present.push_back(network);
                networks = true;
            } else {
                rejected++;
            }
        } else if (parse_address(verb, text, address)) {
            present.emplace_back(address.present);
        } else {
            rejected++;
        }
    }
    return present;
}

// Which list holds the address or network now (status allow, deny or none), or -1.
int list_of(const std::string &present)
{
    if (is_network_operand(present))
        return network_list_of(present);
    int32_t status = 0, expires = 0, recorded = 0;
    if (VEXOAutoBlockIPStatusDate(present.c_str(), &status, &expires, &recorded) < 0)
        return -1;
    return status;
}

// What add and del change: the checked operands, the list each was on
// before, and the string list of them (null for want of memory; not made
// when no operand passed the check).
struct Targets {
    std::vector<std::string> addresses;
    std::vector<int> before;
    int rejected = 0;
    bool networks = false;
    SzList list;
};

Targets targets_of(std::string_view verb, const CommandLine &line)
{
    Targets t;
    t.addresses = checked_operands(verb, line, t.rejected, t.networks);
    if (t.addresses.empty())
        return t;
    for (const std::string &a : t.addresses)
        t.before.push_back(list_of(a));
    t.list = to_list(t.addresses);
    return t;
}

const char *list_name(bool allow) { return allow ? "allow" : "deny"; }

// The exit of add or del when there is nothing to change, or -1 to go on.
int nothing_to_change(std::string_view verb, const Targets &t)
{
    if (t.addresses.empty())
        return t.rejected > 0 ? kExitRejected : kExitOk;
    if (!t.list)
        return failed(verb);
    return -1;
}

// One line per deleted entry, and the change in the event log.
int report_deleted(const CommandLine &line, const std::vector<std::string> &gone)
{
    std::string text;
    for (const std::string &a : gone)
        text += shown(a) + ": deleted from the " + list_name(line.allow) + " list\n";
    out(text);
    record_change("del", gone);
    return kExitOk;
}

// One page of one list, sized as asked: the library sizes its array by the
// limit, not by the rows found, so a large limit would fail for want of
// memory; the count comes first, then no more rows than there are.
int get_rows(const CommandLine &line, int32_t offset, int32_t limit, Rows &rows, int32_t &count, int32_t &total)
{
    const uint32_t deny = line.allow ? 0 : 1;
    const auto order = static_cast<uint32_t>(line.order);
    const uint32_t direction = line.descending ? AUTOBLOCK_DIRECTION_DESC : AUTOBLOCK_DIRECTION_ASC;
    if (limit >= 0) {
        AutoBlockIPInfo *none = nullptr;
        if (VEXOAutoBlockIPListGet(deny, offset, 0, line.match, order, direction, &none, &count, &total) < 0)
            return -1;
        VEXOAutoBlockIPInfoFree(none);
        const int64_t left = int64_t{total} - offset;
        limit = left <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(limit, left));
    }
    AutoBlockIPInfo *raw = nullptr;
    count = 0;
    if (VEXOAutoBlockIPListGet(deny, offset, limit, line.match, order, direction, &raw, &count, &total) < 0)
        return -1;
    rows.reset(raw);
    if (!rows)
        count = 0;
    return 0;
}

std::string row_ip(const AutoBlockIPInfo &row) { return std::string(row.ip, strnlen(row.ip, sizeof row.ip)); }

std::vector<ListRow> list_rows(std::span<const AutoBlockIPInfo> page)
{
    std::vector<ListRow> rows;
    for (const AutoBlockIPInfo &row : page)
        rows.push_back({row_ip(row), row.recordTime, row.expireTime, Json{{"address", row_ip(row)}}});
    return rows;
}

int run_list(const CommandLine &line)
{
    Rows rows;
    int32_t count = 0, total = 0;
    if (get_rows(line, line.offset, line.limit, rows, count, total) < 0)
        return failed("list");
    const std::vector<ListRow> page = list_rows(std::span(rows.get(), static_cast<size_t>(count)));
    if (line.json) {
        Json doc = {{"list", list_name(line.allow)}};
        doc.update(list_page_json(total, line.offset, page));
        if (int rc = list_networks(line, nullptr, &doc); rc != kExitOk)
            return rc;
        out_json(doc);
        return kExitOk;
    }
    std::string text = list_table("ADDRESS", page) + std::to_string(page.size()) + " of " +
                       count_of(total, "entry", "entries") + " of the " + list_name(line.allow) + " list\n";
    if (int rc = list_networks(line, &text, nullptr); rc != kExitOk)
        return rc;
    out(text);
    return kExitOk;
}

int run_add(const CommandLine &line)
{
    int32_t expires = 0; // never, without --days or with --days 0
    if (line.days > 0) {
        const int64_t when = int64_t{std::time(nullptr)} + int64_t{line.days} * 86400;
        if (when > INT32_MAX) {
            complain("add", "--days " + std::to_string(line.days) + " reaches past 2038-01-19");
            return kExitUsage;
        }
        expires = static_cast<int32_t>(when);
    }
    const Targets t = targets_of("add", line);
    if (int rc = nothing_to_change("add", t); rc >= 0)
        return rc;
    const std::vector<std::string> &addresses = t.addresses;
    const std::vector<int> &before = t.before;
    // Replacing: an address added to one list leaves the other. Networks and
    // addresses go in together, in one transaction.
    if ((t.networks ? VEXOAutoBlockNetListAdd(t.list.get(), expires, line.allow ? 0 : 1)
                    : VEXOAutoBlockIPListAdd(t.list.get(), expires, line.allow ? 0 : 1, 1)) < 0)
        return failed("add");

    const int target = line.allow ? AUTOBLOCK_STATUS_ALLOW : AUTOBLOCK_STATUS_DENY;
    const std::string list_text = std::string("the ") + list_name(line.allow) + " list";
    std::string text;
    for (size_t i = 0; i < addresses.size(); i++) {
        const char *how = before[i] == target ? "replaced on "
                          : before[i] == AUTOBLOCK_STATUS_ALLOW || before[i] == AUTOBLOCK_STATUS_DENY
                              ? "moved to "
                              : "added to ";
        text += addresses[i] + ": " + how + list_text + ", expires " + expiry_text(expires) + "\n";
    }
    out(text);
    record_change(line.allow ? "add-allow" : "add-deny", addresses);
    return t.rejected > 0 ? kExitRejected : kExitOk;
}

// del --all --deny|--allow: every row of that list, expired ones included
// (they go as they would at the next release).
int run_del_all(const CommandLine &line)
{
    Rows rows;
    int32_t count = 0, total = 0;
    CommandLine all = line;
    all.match = nullptr;
    if (get_rows(all, 0, -1, rows, count, total) < 0)
        return failed("del");
    std::vector<std::string> addresses;
    for (const AutoBlockIPInfo &row : std::span<const AutoBlockIPInfo>(rows.get(), static_cast<size_t>(count)))
        addresses.push_back(row_ip(row));
    std::vector<std::string> networks;
    if (!all_networks(line.allow, networks))
        return failed("del");
    if (!networks.empty()) {
        // Networks and addresses of the list go together, in one transaction.
        addresses.insert(addresses.end(), networks.begin(), networks.end());
        SzList both = to_list(addresses);
        if (!both || VEXOAutoBlockNetListDel(both.get()) < 0)
            return failed("del");
        return report_deleted(line, addresses);
    }
    if (addresses.empty()) {
        out(std::string("the ") + list_name(line.allow) + " list is empty: nothing deleted\n");
        return kExitOk;
    }
    SzList list = to_list(addresses);
    SzList deleted(VLIBCSzListAlloc(static_cast<int>(addresses.size())));
    if (!list || !deleted)
        return failed("del");
    VLIBCSzList *raw = deleted.release();
    const int rc = VEXOAutoBlockIPListDelType(line.allow ? 0 : 1, list.get(), &raw);
    deleted.reset(raw);
    if (rc < 0)
        return failed("del");
    std::vector<std::string> gone;
    for (int i = 0; i < deleted->count; i++)
        if (const char *ip = VLIBCSzListGet(deleted.get(), i); ip != nullptr)
            gone.emplace_back(ip);
    return report_deleted(line, gone);
}

int run_del(const CommandLine &line)
{
    if (line.all)
        return run_del_all(line);
    const Targets t = targets_of("del", line);
    if (int rc = nothing_to_change("del", t); rc >= 0)
        return rc;
    const std::vector<std::string> &addresses = t.addresses;
    const std::vector<int> &before = t.before;
    if ((t.networks ? VEXOAutoBlockNetListDel(t.list.get()) : VEXOAutoBlockIPListDel(t.list.get())) < 0)
        return failed("del");
    std::vector<std::string> gone;
    std::string text;
    for (size_t i = 0; i < addresses.size(); i++) {
        // A network's attempts are its addresses', which stay.
        const char *cleared = is_network_operand(addresses[i]) ? "" : ", failed attempts cleared";
        if (before[i] == AUTOBLOCK_STATUS_ALLOW || before[i] == AUTOBLOCK_STATUS_DENY) {
            gone.push_back(addresses[i]);
            text += addresses[i] + ": deleted from the " + list_name(before[i] == AUTOBLOCK_STATUS_ALLOW) +
                    " list" + cleared + "\n";
        } else {
            text += addresses[i] + ": was not listed" + cleared + "\n";
        }
    }
    out(text);
    record_change("del", gone);
    return t.rejected > 0 ? kExitRejected : kExitOk;
}

// The entry that decides an address's status: an allow entry before a deny
// entry, the address's own before a network's.
struct Decision {
    int32_t status = 0, expires = 0, recorded = 0;
    bool by_network = false;
    std::string network;
    const char *word() const
    {
        return status == AUTOBLOCK_STATUS_ALLOW ? "allow" : status == AUTOBLOCK_STATUS_DENY ? "deny" : "none";
    }
    const char *decided_by() const
    {
        return by_network ? "network" : status != AUTOBLOCK_STATUS_NONE ? "address" : nullptr;
    }
    // Status "none" is no row at all, or one that has expired (its dates stay).
    bool row() const { return recorded != 0 || expires != 0; }
};

bool decide(const char *present, Decision &d)
{
    if (VEXOAutoBlockIPStatusDate(present, &d.status, &d.expires, &d.recorded) < 0)
        return false;
    Coverage net;
    if (!network_coverage(present, net))
        return false;
    d.by_network = d.status != AUTOBLOCK_STATUS_ALLOW &&
                   (net.status == AUTOBLOCK_STATUS_ALLOW ||
                    (d.status != AUTOBLOCK_STATUS_DENY && net.status == AUTOBLOCK_STATUS_DENY));
    if (d.by_network) {
        d.status = net.status;
        d.expires = net.expires;
        d.recorded = net.recorded;
        d.network = net.network;
    }
    return true;
}

// Why an address stands as it does: the origin of the entry that decides it,
// its live attempts and, when the counting goes by network, its network's.
struct Why {
    std::optional<vexo::EntryOrigin> origin; // none without a deciding entry
    int blocks = 0;                          // blocks in the last 30 days
    bool attempts_known = false;             // the attempt file could be read
    int64_t live = 0;                        // the address's live attempts
    int32_t threshold = 0, window = 0;       // of the settings (0 when unreadable)
    std::string network;                     // the network counted together, or ""
    int64_t network_live = 0, network_addresses = 0;
};

Why why_of(const char *present, const Decision &d, const Settings &settings)
{
    Why w;
    if (d.status != AUTOBLOCK_STATUS_NONE)
        w.origin = origins_of({d.by_network ? d.network : std::string(present)}).front();
    w.blocks = recent_blocks(present);
    const AttemptTally tally = tally_attempts(settings);
    w.attempts_known = tally.problem.empty();
    if (settings.readable) {
        w.threshold = settings.conf.attempts;
        w.window = settings.conf.attemptMinutes;
    }
    vexo::net::Bytes address{};
    if (!vexo::net::parse_address(present, &address))
        return w;
    const bool v4 = vexo::net::is_mapped(address);
    const int prefix = v4 ? settings.net.ipv4Prefix : settings.net.ipv6Prefix;
    const bool by_network = prefix < (v4 ? 32 : 128);
    const vexo::net::Network network = vexo::net::network_of(address, v4 ? prefix + 96 : prefix);
    if (by_network)
        w.network = vexo::net::format_network(network);
    for (const AttemptTally::Count &c : tally.counts) {
        vexo::net::Bytes other{};
        if (c.address == present)
            w.live += c.count;
        if (by_network && vexo::net::parse_address(c.address, &other) && vexo::net::contains(network, other)) {
            w.network_live += c.count;
            w.network_addresses++;
        }
    }
    return w;
}

Json status_json(const char *present, const Decision &d, const Enforcement &enforced, const Why &w)
{
    Json doc = {{"address", present}, {"status", d.word()}, {"code", d.status}, {"enabled", enforced.enabled}};
    if (d.row()) {
        put_times(doc, d.recorded, d.expires);
    } else {
        for (const char *key : {"recorded", "recorded_iso", "expires", "expires_iso"})
            doc[key] = nullptr;
    }
    if (!enforced.enabled)
        doc["not_enforced"] = enforced.reasons;
    doc["decided_by"] = d.decided_by() != nullptr ? Json(d.decided_by()) : Json(nullptr);
    doc["network"] = d.by_network ? Json(d.network) : Json(nullptr);
    doc["origin"] = w.origin ? origin_json(*w.origin) : Json(nullptr);
    doc["blocks_30_days"] = w.blocks;
    doc["attempts"] = {{"live", w.attempts_known ? Json(w.live) : Json(nullptr)},
                       {"threshold", w.threshold},
                       {"window_minutes", w.window}};
    doc["network_tally"] = w.network.empty() ? Json(nullptr)
                                             : Json({{"network", w.network},
                                                     {"live", w.attempts_known ? Json(w.network_live) : Json(nullptr)},
                                                     {"addresses", w.network_addresses}});
    return doc;
}

std::string status_text(const char *present, const Decision &d, const Enforcement &enforced, const Why &w)
{
    std::string text = "address   " + std::string(present) + "\nstatus    " + d.word();
    if (d.by_network)
        text += " (network " + d.network + ")";
    if (d.status == AUTOBLOCK_STATUS_DENY && !enforced.enabled)
        text += " (not enforced: " + (enforced.reasons.empty() ? std::string("enforcement is off")
                                                                : enforced.reasons.front()) + ")";
    text += "\nrecorded  " + (d.row() ? local_time(d.recorded) : std::string("-")) + "\n";
    text += "expires   " + (!d.row() ? std::string("-") : expiry_text(d.expires)) + "\n";
    if (w.origin)
        text += "origin    " + origin_text(*w.origin) + "\n";
    if (w.blocks > 0)
        text += "blocks    " + std::to_string(w.blocks) + " in the last 30 days\n";
    const std::string toward =
        w.threshold > 0 ? ", a block at " + std::to_string(w.threshold) + " within " +
                              count_of(w.window, "minute", "minutes")
                        : "";
    if (!w.attempts_known) {
        text += "attempts  unknown: the attempt file cannot be read\n";
        return text;
    }
    text += "attempts  " + count_of(w.live, "live failed attempt", "live failed attempts") +
            (w.network.empty() ? toward : "") + "\n";
    if (!w.network.empty())
        text += "counted   with " + w.network + ": " +
                count_of(w.network_live, "live failed attempt", "live failed attempts") + " from " +
                count_of(w.network_addresses, "address", "addresses") + toward + "\n";
    return text;
}

int run_status_of(const CommandLine &line)
{
    // A host network is one address: what decides it is what decides the address.
    std::string host;
    const bool one_address = host_network_address(line.operands[0], host);
    if (is_network_operand(line.operands[0]) && !one_address)
        return run_network_status(line);
    Address address;
    if (!parse_address("status", one_address ? host.c_str() : line.operands[0], address))
        return kExitRejected;
    Decision d;
    if (!decide(address.present, d))
        return failed("status");
    const Settings settings = read_settings();
    const Why w = why_of(address.present, d, settings);
    // A deny entry counts only while enforcement is on.
    const Enforcement enforced = enforcement(settings);
    if (line.json)
        out_json(status_json(address.present, d, enforced, w));
    else
        out(status_text(address.present, d, enforced, w));
    return kExitOk;
}

// The live attempts of what text names (an address, or the addresses a
// host name resolves to), as the counting sees them; -1 when unknown.
int64_t live_attempts_of(const char *text, const AttemptTally &tally)
{
    if (!tally.problem.empty())
        return -1;
    std::vector<std::string> present;
    char form[46] = {};
    if (VEXOAutoBlockIPToPresentFormat(text, form, sizeof form) == 0) {
        present.emplace_back(form);
    } else {
        for (const ResolvedAddress &r : vexo::Resolved(text))
            if (VEXOAutoBlockIPToPresentFormat(r.addr, form, sizeof form) == 0)
                present.emplace_back(form);
    }
    int64_t live = 0;
    for (const AttemptTally::Count &c : tally.counts)
        if (std::find(present.begin(), present.end(), c.address) != present.end())
            live += c.count;
    return live;
}

int run_reset(const CommandLine &line)
{
    int worst = kExitOk;
    std::vector<std::string> cleared;
    const AttemptTally before = tally_attempts(read_settings());
    for (const char *address : line.operands) {
        if (!may_name_a_host(address)) {
            complain("reset", "'" + shown(address) + "': no address or host name");
            worst = std::max(worst, kExitRejected);
            continue;
        }
        const int64_t live = live_attempts_of(address, before);
        // A walk that fails leaves its reason in the error slot although the
        // call answers 0, so the slot is cleared first and read back.
        VLIBCErrSetEx(0, "", 0);
        int rc = VEXOAutoBlockFailLoginReset(address);
        const int code = VLIBCErrGet();
        if (rc == 0 && code == 0 && live == 0) {
            out(std::string(address) + ": had no failed attempts; nothing cleared\n");
        } else if (rc == 0 && code == 0) {
            cleared.emplace_back(address);
            out(std::string(address) + ": " +
                (live > 0 ? count_of(live, "failed attempt", "failed attempts") : std::string("failed attempts")) +
                " cleared\n");
        } else if (rc < 0 && code == ERR_BAD_ADDRESS) {
            complain("reset", "'" + shown(address) + "': resolves to no address");
            worst = std::max(worst, kExitRejected);
        } else {
            // Root's reset that did not get the file's lock is kept pending:
            // it voids the records now and clears them at the next merge.
            const char *kept = code == ERR_LOCK_RETRY_EXCEEDED
                                   ? "; the reset is kept in root's pending store for the next report that gets the "
                                     "lock"
                                   : "";
            complain("reset", "'" + shown(address) + "': could not clear its failed attempts: " +
                                  failure_reason(code) + kept);
            worst = kExitFailed;
        }
    }
    record_change("reset", cleared);
    return worst;
}

} // namespace

int run_admin(const CommandLine &line, uid_t caller)
{
    keep_caller_uid(caller);
    switch (line.verb) {
    case Verb::List:
        return run_list(line);
    case Verb::Add:
        return run_add(line);
    case Verb::Del:
        return run_del(line);
    case Verb::Status:
        return line.operands.empty() ? run_overview(line) : run_status_of(line);
    case Verb::Reset:
        return run_reset(line);
    case Verb::Attempts:
        return run_attempts(line);
    case Verb::CheckConfig:
        return run_check_config(line);
    case Verb::Metrics:
        return run_metrics(line);
    default:
        return kExitSoftware;
    }
}

} // namespace vexotool
