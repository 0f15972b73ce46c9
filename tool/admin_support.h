// What the administration commands share: output and times, the one place
// where an address operand is parsed, the reasons of failures (the file and
// what is wrong with it), the settings as read, and the event of a manual
// change.
#ifndef VEXOTOOL_ADMIN_SUPPORT_H
#define VEXOTOOL_ADMIN_SUPPORT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "command_line.h"
#include "calls/admin_view.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexotool {

using Json = nlohmann::ordered_json;

// stdout, and one "vexoautoblock: VERB: TEXT" line on stderr.
void out(std::string_view text);
void complain(std::string_view verb, std::string_view text);
// One document; bytes that are no UTF-8 are replaced, never thrown.
void out_json(const Json &doc);
std::string padded(std::string text, size_t width);
// Columns under their heads, two blanks apart, the last one unpadded.
std::string table_text(const std::vector<std::string> &heads, const std::vector<std::vector<std::string>> &rows);
// "1 day", "2 days": the number and the noun it takes.
std::string count_of(int64_t n, std::string_view one, std::string_view many);

// Human times: local, with the zone ("2026-12-24 09:30:00 CET"). JSON:
// epoch seconds beside ISO 8601 UTC, null for an expiry of 0 (never).
std::string local_time(int32_t t);
Json iso_time(int32_t t);
void put_times(Json &doc, int32_t recorded, int32_t expires);
// An expiry as people read it: "never" for 0, else local_time.
std::string expiry_text(int32_t expires);

// One row of a page of the list command, addresses and networks alike: the
// entry as stored (shown escaped in a table, it is outside text), its times,
// and its JSON fields before the times and the origin.
struct ListRow {
    std::string name;
    int32_t recorded;
    int32_t expires;
    Json fields;
};
// The page as JSON: total, offset, count and the entries with their origins.
Json list_page_json(int64_t total, int32_t offset, std::span<const ListRow> rows);
// The page as a table under the entry column's heading (ADDRESS, NETWORK),
// with the origins; nothing for no rows.
std::string list_table(std::string_view heading, std::span<const ListRow> rows);

// An address operand: numeric IPv4 or IPv6, in present and standard form.
struct Address {
    char present[46] = {};
    char standard[46] = {};
};
// False, with the operand named on stderr, when it is no numeric address.
bool parse_address(std::string_view verb, const char *text, Address &address);

// Why the library call that left code in the error slot failed: the file it
// concerns and what is wrong with it (locked, not a database, a missing
// table, permission, ...), then the code.
std::string failure_reason(int code);
// Reports failure_reason(VLIBCErrGet()) for verb; returns kExitFailed.
int failed(std::string_view verb);

// What is wrong with the block database as database_health found it
// ("PATH: not a database"), or "" when nothing is (a file not created yet is
// no fault); and what an administrator does about it ("" when nothing is
// wrong).
std::string database_problem_text(const vexo::admin::DbHealth &health);
std::string database_remedy(const vexo::admin::DbHealth &health);

// The settings as the platform reads them, with what a look at the file
// adds: which keys are absent, which values are malformed or out of range.
struct Settings {
    bool readable = false;
    AutoBlockConf conf{};
    std::string unreadable;          // why not readable
    std::vector<std::string> absent; // keys that are not in the file (read as 0)
    // What is wrong in the file: values that are no whole number from 0 to
    // 2^31-1, text after a value, unknown or misspelt keys of ours, keys
    // given twice.
    std::vector<std::string> faults;
    std::string refused; // the first fault that makes the platform refuse the whole file, or ""
    // Counting by network and repeat offenders: each bad key reads as its
    // default and is named among the faults.
    AutoBlockNetConf net{128, 32, 1.0, 0};
};
Settings read_settings();

// Whether the library enforces deny entries now, and when not, why.
struct Enforcement {
    bool enabled = false;
    std::vector<std::string> reasons; // why it is off, or what weakens it while on
};
Enforcement enforcement(const Settings &settings);

// The live failed attempts, per address (present form), highest count
// first, then the latest first: the attempt file's records read without its
// lock, and root's pending attempts, as the counting sees them.
struct AttemptTally {
    struct Count {
        std::string address;
        int count = 0;
        int32_t last = 0;
    };
    bool exists = false;
    std::string problem; // why the file cannot be read, or ""
    int64_t records = 0; // 44-byte records in the file, free ones included
    int64_t live = 0;    // live attempts inside the window, pending ones included
    int64_t pending = 0; // attempts in root's pending store (not yet merged into the file)
    std::vector<Count> counts;
};
AttemptTally tally_attempts(const Settings &settings);

// Why entries are there. texts are addresses in present form or networks
// ("198.51.100.0/24"); an origin that cannot be read is unset.
std::vector<vexo::EntryOrigin> origins_of(const std::vector<std::string> &texts);
// "automatic (sshd, 5 failures)", "manual (login uid 1000)", "fleet (node b)",
// "network block (/24: 3 addresses, 7 failures, sshd)", "unrecorded".
std::string origin_text(const vexo::EntryOrigin &origin);
// The same as an object: {"kind": ..., and the fields of that kind}.
Json origin_json(const vexo::EntryOrigin &origin);

// The caller's real user, kept by main before the tool takes all of root
// (getuid() answers 0 after that).
void keep_caller_uid(uid_t uid);
uid_t caller_uid();

// Writes the event of a manual change (action: "add-deny", "add-allow",
// "del", "reset") for the given addresses, with the caller's real and login
// uid. Nothing for an empty list; a failure is reported, not fatal.
void record_change(std::string_view action, const std::vector<std::string> &addresses);

} // namespace vexotool

#endif
