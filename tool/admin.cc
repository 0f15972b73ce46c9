// The administration commands, each a thin layer over the library's list
// operations: list (VEXOAutoBlockIPListGet), add (VEXOAutoBlockIPListAdd),
// del (VEXOAutoBlockIPListDel), status (VEXOAutoBlockIPStatusDate) and reset
// (VEXOAutoBlockFailLoginReset).
//
// The bulk operations skip items that are no numeric address without a word,
// so every address is checked here first and each rejected one is named with
// its reason; the exit status then tells whether all of them went in. Host
// names are not resolved for the lists (the list operations take numeric
// addresses only); reset resolves names, as the counting does, but only texts
// that can be host names at all.
#include "admin.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexotool {
namespace {

using Json = nlohmann::ordered_json;

struct SzListFree {
    void operator()(VLIBCSzList *list) const noexcept { VLIBCSzListFree(list); }
};
using SzList = std::unique_ptr<VLIBCSzList, SzListFree>;

struct RowsFree {
    void operator()(AutoBlockIPInfo *rows) const noexcept { VEXOAutoBlockIPInfoFree(rows); }
};
using Rows = std::unique_ptr<AutoBlockIPInfo, RowsFree>;

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void complain(std::string_view verb, const std::string &text)
{
    std::string line = "vexoautoblock: ";
    line.append(verb).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Why a library call failed, from the code it left in the error slot.
std::string reason(int code)
{
    const char *what;
    switch (code) {
    case ERR_NO_MEMORY:
        what = "out of memory";
        break;
    case ERR_LOCK_RETRY_EXCEEDED:
        what = "the attempt file stayed locked";
        break;
    case ERR_FILE_NOT_FOUND:
        what = "a file is missing";
        break;
    case ERR_DB_ACCESS:
        what = "the block database cannot be opened or read";
        break;
    case ERR_BAD_PARAMETERS:
        what = "bad parameters";
        break;
    case ERR_BAD_ADDRESS:
        what = "no numeric IPv4 or IPv6 address";
        break;
    case ERR_STAT_FAILED:
        what = "the attempt file cannot be examined";
        break;
    case ERR_OPERATION_FAILED:
        what = "a database statement failed";
        break;
    default:
        what = "failed";
        break;
    }
    char code_text[24];
    std::snprintf(code_text, sizeof code_text, " (vexoerr=0x%04X)", static_cast<unsigned>(code));
    return std::string(what) + code_text;
}

int failed(std::string_view verb) { return complain(verb, reason(VLIBCErrGet())), kExitFailed; }

// The present form of a numeric address, or false with the address reported.
bool checked_address(std::string_view verb, const char *address, char (&present)[46])
{
    char standard[46] = {};
    if (VEXOAutoBlockIPToPresentFormat(address, present, sizeof present) == 0 &&
        VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) == 0)
        return true;
    complain(verb, "'" + shown(address) + "': no numeric IPv4 or IPv6 address");
    return false;
}

// The numeric addresses among the operands, each rejected one reported.
SzList checked_list(std::string_view verb, const CommandLine &line, int &rejected)
{
    SzList list(VLIBCSzListAlloc(static_cast<int>(line.operands.size())));
    if (!list)
        return list;
    for (const char *address : line.operands) {
        char present[46] = {};
        if (!checked_address(verb, address, present)) {
            rejected++;
            continue;
        }
        VLIBCSzList *raw = list.release();
        int pushed = VLIBCSzListPush(&raw, address);
        list.reset(raw);
        if (pushed < 0)
            return nullptr;
    }
    return list;
}

// Times. Human output shows local time, JSON epoch seconds and ISO 8601 UTC.
std::string local_time(int32_t t)
{
    time_t when = t;
    struct tm tm {};
    char text[32];
    if (localtime_r(&when, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string(t);
    return text;
}

Json iso_time(int32_t t)
{
    time_t when = t;
    struct tm tm {};
    char text[32];
    if (gmtime_r(&when, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return nullptr;
    return text;
}

// "recorded", "expires" and their ISO forms; an expiry of 0 is never: null.
void put_times(Json &doc, int32_t recorded, int32_t expires)
{
    doc["recorded"] = recorded;
    doc["recorded_iso"] = iso_time(recorded);
    doc["expires"] = expires == 0 ? Json(nullptr) : Json(expires);
    doc["expires_iso"] = expires == 0 ? Json(nullptr) : iso_time(expires);
}

// One document; bytes that are no UTF-8 are replaced, never thrown.
void out_json(const Json &doc) { out(doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"); }

std::string padded(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

const char *list_name(bool allow) { return allow ? "allow" : "deny"; }

int run_list(const CommandLine &line)
{
    const uint32_t deny = line.allow ? 0 : 1;
    const auto order = static_cast<uint32_t>(line.order);
    const uint32_t direction = line.descending ? AUTOBLOCK_DIRECTION_DESC : AUTOBLOCK_DIRECTION_ASC;

    // The library sizes its array by the limit, not by the rows found, so a
    // large --limit would fail for want of memory: count first, then ask
    // for no more rows than there are.
    int32_t limit = -1;
    if (line.limit >= 0) {
        AutoBlockIPInfo *none = nullptr;
        int32_t count = 0, total = 0;
        if (VEXOAutoBlockIPListGet(deny, line.offset, 0, line.match, order, direction, &none, &count, &total) < 0)
            return failed("list");
        VEXOAutoBlockIPInfoFree(none);
        const int64_t left = int64_t{total} - line.offset;
        limit = left <= 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(line.limit, left));
    }

    AutoBlockIPInfo *raw = nullptr;
    int32_t count = 0, total = 0;
    if (VEXOAutoBlockIPListGet(deny, line.offset, limit, line.match, order, direction, &raw, &count, &total) < 0)
        return failed("list");
    Rows rows(raw);
    std::span<const AutoBlockIPInfo> shown_rows(rows.get(), rows ? static_cast<size_t>(count) : 0);

    if (line.json) {
        Json doc = {{"list", list_name(line.allow)}, {"total", total}, {"offset", line.offset},
                    {"count", shown_rows.size()}};
        Json entries = Json::array();
        for (const AutoBlockIPInfo &row : shown_rows) {
            Json entry = {{"address", std::string(row.ip, strnlen(row.ip, sizeof row.ip))}};
            put_times(entry, row.recordTime, row.expireTime);
            entries.push_back(std::move(entry));
        }
        doc["entries"] = std::move(entries);
        out_json(doc);
        return kExitOk;
    }

    // Addresses come from the database file: shown escaped, like any outside text.
    std::vector<std::string> ips;
    size_t width = std::string_view("ADDRESS").size();
    for (const AutoBlockIPInfo &row : shown_rows) {
        ips.push_back(shown(std::string_view(row.ip, strnlen(row.ip, sizeof row.ip))));
        width = std::max(width, ips.back().size());
    }
    std::string text;
    if (!shown_rows.empty()) {
        text += padded("ADDRESS", width) + "  " + padded("RECORDED", 19) + "  EXPIRES\n";
        for (size_t i = 0; i < shown_rows.size(); i++) {
            const AutoBlockIPInfo &row = shown_rows[i];
            text += padded(ips[i], width) + "  ";
            text += padded(local_time(row.recordTime), 19) + "  ";
            text += (row.expireTime == 0 ? std::string("never") : local_time(row.expireTime)) + "\n";
        }
    }
    text += std::to_string(shown_rows.size()) + " of " + std::to_string(total) + " entries of the " +
            list_name(line.allow) + " list\n";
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
    int rejected = 0;
    SzList list = checked_list("add", line, rejected);
    if (!list)
        return failed("add");
    // Replacing: an address added to one list leaves the other.
    if (list->count > 0 && VEXOAutoBlockIPListAdd(list.get(), expires, line.allow ? 0 : 1, 1) < 0)
        return failed("add");
    return rejected > 0 ? kExitRejected : kExitOk;
}

int run_del(const CommandLine &line)
{
    int rejected = 0;
    SzList list = checked_list("del", line, rejected);
    if (!list)
        return failed("del");
    if (list->count > 0 && VEXOAutoBlockIPListDel(list.get()) < 0)
        return failed("del");
    return rejected > 0 ? kExitRejected : kExitOk;
}

int run_status(const CommandLine &line)
{
    const char *address = line.operands[0];
    char present[46] = {};
    if (!checked_address("status", address, present))
        return kExitRejected;
    int32_t status = 0, expires = 0, recorded = 0;
    if (VEXOAutoBlockIPStatusDate(present, &status, &expires, &recorded) < 0)
        return failed("status");
    const char *word = status == AUTOBLOCK_STATUS_ALLOW  ? "allow"
                       : status == AUTOBLOCK_STATUS_DENY ? "deny"
                                                         : "none";
    // Status "none" is no row at all, or one that has expired (its dates stay).
    const bool row = recorded != 0 || expires != 0;

    if (line.json) {
        Json doc = {{"address", present}, {"status", word}, {"code", status}};
        if (row) {
            put_times(doc, recorded, expires);
        } else {
            for (const char *key : {"recorded", "recorded_iso", "expires", "expires_iso"})
                doc[key] = nullptr;
        }
        out_json(doc);
        return kExitOk;
    }
    std::string text = "address   " + std::string(present) + "\nstatus    " + word + "\n";
    text += "recorded  " + (row ? local_time(recorded) : std::string("-")) + "\n";
    text += "expires   " + (!row ? std::string("-") : expires == 0 ? std::string("never") : local_time(expires)) + "\n";
    out(text);
    return kExitOk;
}

int run_reset(const CommandLine &line)
{
    int worst = kExitOk;
    for (const char *address : line.operands) {
        if (!may_name_a_host(address)) {
            complain("reset", "'" + shown(address) + "': no address or host name");
            worst = std::max(worst, kExitRejected);
            continue;
        }
        if (VEXOAutoBlockFailLoginReset(address) == 0)
            continue;
        const int code = VLIBCErrGet();
        if (code == ERR_BAD_ADDRESS) {
            complain("reset", "'" + shown(address) + "': resolves to no address");
            worst = std::max(worst, kExitRejected);
        } else {
            complain("reset", "'" + shown(address) + "': " + reason(code));
            worst = kExitFailed;
        }
    }
    return worst;
}

} // namespace

int run_admin(const CommandLine &line)
{
    switch (line.verb) {
    case Verb::List:
        return run_list(line);
    case Verb::Add:
        return run_add(line);
    case Verb::Del:
        return run_del(line);
    case Verb::Status:
        return run_status(line);
    case Verb::Reset:
        return run_reset(line);
    default:
        return kExitSoftware;
    }
}

} // namespace vexotool
