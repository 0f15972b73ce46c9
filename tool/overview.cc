// status without an address, and check-config: what an administrator needs
// to see whether the protection works at all. The settings as the platform
// reads them (or why it cannot), whether deny entries are enforced (and why
// not), the database (entries per list, health) and the attempt file
// (records, live ones). Nothing here changes anything, and nothing creates
// the database: a missing one is reported as such.
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "admin.h"
#include "admin_support.h"
#include "calls/packet_filter.h"
#include "core/paths.h"
#include "platform/vexocore.h"

namespace vexotool {
namespace {

// The defaults describe a database not yet looked at; look_at_database fills in what it learns and
// leaves the rest. A count still at -1 becomes null in the JSON, and its line is left out of the
// text.
struct DatabaseView {
    bool exists = false;
    int32_t deny = -1, allow = -1; // live entries; -1 when they cannot be counted
    int32_t denyNets = -1, allowNets = -1; // live network entries, the same
    std::string health;            // "ok" or what is wrong
    std::string remedy;            // what to do about it, or ""
    bool usable = true;            // the library can read and write it
};

// Counts one address list, deny for 1 and allow for 0. The zero limit asks for no rows, because
// total alone carries the answer.
int32_t entries_of(uint32_t deny)
{
    AutoBlockIPInfo *none = nullptr;
    int32_t count = 0, total = 0;
    if (VEXOAutoBlockIPListGet(deny, 0, 0, nullptr, AUTOBLOCK_ORDER_NONE, AUTOBLOCK_DIRECTION_NONE, &none, &count,
                               &total) < 0)
        return -1;
    // The array is handed back even though no rows were asked for, since the call may still have
    // set the pointer.
    VEXOAutoBlockIPInfoFree(none);
    return total;
}

// The same count for networks. It shares only its name with the helper in networks.cc, which
// fetches rows; each is local to its own file.
int32_t networks_of(uint32_t deny)
{
    AutoBlockNetInfo *none = nullptr;
    int32_t count = 0, total = 0;
    if (VEXOAutoBlockNetListGet(deny, 0, 0, &none, &count, &total) < 0)
        return -1;
    VEXOAutoBlockNetInfoFree(none);
    return total;
}

DatabaseView look_at_database()
{
    DatabaseView view;
    const vexo::admin::DbHealth health = vexo::admin::database_health(true);
    view.exists = health.state != vexo::admin::DbState::Missing;
    // Returning here keeps the list calls away from a database that does not exist. usable keeps
    // its default of true, so a fresh installation counts as healthy and status exits with
    // success.
    if (!view.exists) {
        view.health = "not created yet (no entries)";
        view.deny = view.allow = 0;
        return view;
    }
    view.health = database_problem_text(health);
    view.remedy = database_remedy(health);
    view.usable = health.usable();
    // An empty problem text means the health check found nothing wrong. Only then are entries
    // counted; otherwise the counts stay at -1 and the problem text is shown.
    if (view.health.empty()) {
        view.health = "ok";
        view.deny = entries_of(1);
        view.allow = entries_of(0);
        view.denyNets = networks_of(1);
        view.allowNets = networks_of(0);
        // A database can pass the health check and still fail to be read. Clearing usable here
        // turns that into a failing exit status in run_overview, not just a missing number.
        if (view.deny < 0 || view.allow < 0) {
            view.health = failure_reason(VLIBCErrGet());
            view.usable = false;
        }
    }
    return view;
}

// Keeps placeholder values such as -1 out of the JSON, where a reader could take them for real
// numbers.
Json number_or_null(bool known, int64_t value) { return known ? Json(value) : Json(nullptr); }

// label is what the administrator reads, key is the name searched for in the list of absent
// settings. An absent setting reads as 0, so the suffix tells it from a 0 that was written in the
// file.
std::string setting_line(const char *label, const Settings &s, std::string_view key, int32_t value)
{
    bool absent = std::find(s.absent.begin(), s.absent.end(), key) != s.absent.end();
    return padded(std::string("  ") + label, 20) + std::to_string(value) + (absent ? " (absent)" : "") + "\n";
}

// The packet filter daemon, as its state file and its lock show it.
struct PacketFilterView {
    bool present = false; // a daemon has run here
    bool running = false;
    bool current = false; // running, and the sets mirror the change log's last row
    vexo::PacketFilterState state;
};

PacketFilterView look_at_packet_filter()
{
    PacketFilterView v;
    v.present = vexo::read_packet_filter_state(v.state);
    v.running = vexo::packet_filter_running();
    // A state file can outlast the daemon that wrote it, so a matching cursor counts only while
    // the daemon runs. With the cursor at 41 and the change log's last row at 42, the sets are one
    // change behind and this is false. The log is asked last, and only when the other conditions
    // hold.
    v.current = v.running && v.present && v.state.generation >= 0 && v.state.cursor == vexo::change_log_last_id();
    return v;
}

Json packet_filter_json(const PacketFilterView &v)
{
    // Without a state file there is nothing to say about elements or the last sync, so those keys
    // are left out and a null table marks the case. running may still be true here.
    if (!v.present)
        return {{"running", v.running}, {"current", false}, {"table", nullptr}};
    return {{"running", v.running},
            {"current", v.current},
            {"table", "inet " + v.state.table},
            {"ipv4_elements", v.state.ipv4},
            {"ipv6_elements", v.state.ipv6},
            {"last_sync", v.state.lastSync},
            {"last_error", v.state.lastError.empty() ? Json(nullptr) : Json(v.state.lastError)}};
}

std::string packet_filter_text(const PacketFilterView &v)
{
    std::string text = padded("packet filter", 14);
    // Both must be false for this short answer: a stopped daemon that left a state file still gets
    // its table and last error shown below.
    if (!v.present && !v.running)
        return text + "not running (vexoautoblock-nftd has not run here)\n";
    // Current or catching up is said of a running daemon only; a stopped one follows no changes.
    text += std::string(v.running ? "running" : "not running") +
            (v.running ? (v.current ? ", current" : ", catching up") : "") + "\n";
    text += padded("  table", 20) + "inet " + v.state.table + " (" + std::to_string(v.state.ipv4) + " IPv4, " +
            std::to_string(v.state.ipv6) + " IPv6 elements)\n";
    if (!v.state.lastError.empty())
        text += padded("  last error", 20) + v.state.lastError + "\n";
    return text;
}

Json overview_json(const Settings &settings, const Enforcement &enforced, const DatabaseView &db,
                   const AttemptTally &attempts)
{
    // The three limits come from the settings file and become null when it cannot be read, with
    // the reason under error. The prefixes and the growth factor are given either way.
    Json conf = {{"path", VEXO_CONF_PATH},
                 {"readable", settings.readable},
                 {"error", settings.readable ? Json(nullptr) : Json(settings.unreadable)},
                 {"attempts", number_or_null(settings.readable, settings.conf.attempts)},
                 {"attempt_minutes", number_or_null(settings.readable, settings.conf.attemptMinutes)},
                 {"expire_days", number_or_null(settings.readable, settings.conf.expireDays)},
                 {"ipv6_prefix", settings.net.ipv6Prefix},
                 {"ipv4_prefix", settings.net.ipv4Prefix},
                 {"expire_growth", settings.net.expireGrowth},
                 {"absent", settings.absent},
                 {"faults", settings.faults}};
    // healthy speaks of the database alone and agrees with the exit status of run_overview;
    // enforcement that is off shows in enabled and reasons instead. For the attempt file, a
    // problem turns live_records and addresses into null, because they depend on its records
    // having been read.
    Json doc = {{"healthy", db.usable},
                {"enabled", enforced.enabled},
                {"reasons", enforced.reasons},
                {"settings", std::move(conf)},
                {"database",
                 {{"path", VEXO_DB_PATH},
                  {"exists", db.exists},
                  {"deny_entries", number_or_null(db.deny >= 0, db.deny)},
                  {"allow_entries", number_or_null(db.allow >= 0, db.allow)},
                  {"deny_networks", number_or_null(db.denyNets >= 0, db.denyNets)},
                  {"allow_networks", number_or_null(db.allowNets >= 0, db.allowNets)},
                  {"usable", db.usable},
                  {"health", db.health},
                  {"remedy", db.remedy.empty() ? Json(nullptr) : Json(db.remedy)}}},
                {"attempt_file",
                 {{"path", VEXO_ATTEMPT_PATH},
                  {"exists", attempts.exists},
                  {"records", attempts.records},
                  {"live_records", number_or_null(attempts.problem.empty(), attempts.live)},
                  {"pending", attempts.pending},
                  {"addresses", number_or_null(attempts.problem.empty(), attempts.counts.size())},
                  {"problem", attempts.problem.empty() ? Json(nullptr) : Json(attempts.problem)}}}};
    // Looked up here and not passed in. The text form does the same, and since one run builds only
    // one of the two, the daemon's state is read once.
    doc["packet_filter"] = packet_filter_json(look_at_packet_filter());
    return doc;
}

std::string overview_text(const Settings &settings, const Enforcement &enforced, const DatabaseView &db,
                          const AttemptTally &attempts)
{
    // The path and the newline are joined as adjacent literals, so VEXO_CONF_PATH must stay a
    // string literal macro; the database and attempt file paths below rely on the same.
    std::string text = padded("settings", 14) + VEXO_CONF_PATH "\n";
    if (settings.readable) {
        text += setting_line("attempts", settings, "autoblock_attempts", settings.conf.attempts);
        text += setting_line("attempt minutes", settings, "autoblock_attempt_minutes", settings.conf.attemptMinutes);
        text += setting_line("expire days", settings, "autoblock_expire_days", settings.conf.expireDays);
        text += padded("  counted by", 20) + "IPv6 /" + std::to_string(settings.net.ipv6Prefix) + ", IPv4 /" +
                std::to_string(settings.net.ipv4Prefix) + "\n";
        char growth[32];
        // %g drops trailing zeros, so a factor of 2 prints as 2 and 1.5 as 1.5, where
        // std::to_string would give 2.000000.
        std::snprintf(growth, sizeof growth, "%g", settings.net.expireGrowth);
        text += padded("  expire growth", 20) + growth + "\n";
    } else {
        text += padded("  unreadable", 20) + settings.unreadable + "\n";
    }
    text += padded("enforcement", 14) + (enforced.enabled ? "on" : "off") + "\n";
    // Reasons can exist while enforcement is on. They are then warnings; when it is off, they
    // explain why.
    for (const std::string &reason : enforced.reasons)
        text += padded(enforced.enabled ? "  warning" : "  why", 20) + reason + "\n";
    text += padded("database", 14) + VEXO_DB_PATH "\n";
    // Zero is a real answer and is printed; only a count that could not be taken is left out.
    if (db.deny >= 0)
        text += padded("  deny entries", 20) + std::to_string(db.deny) + "\n";
    if (db.allow >= 0)
        text += padded("  allow entries", 20) + std::to_string(db.allow) + "\n";
    // Unlike the address counts, this line stays away until at least one list holds a network.
    if (db.denyNets > 0 || db.allowNets > 0)
        text += padded("  networks", 20) + std::to_string(db.denyNets) + " deny, " + std::to_string(db.allowNets) +
                " allow\n";
    text += padded("  health", 20) + db.health + "\n";
    if (!db.remedy.empty())
        text += padded("  to fix", 20) + db.remedy + "\n";
    text += padded("attempt file", 14) + VEXO_ATTEMPT_PATH "\n";
    text += padded("  records", 20) + (attempts.exists ? std::to_string(attempts.records) : "0 (no file yet)") + "\n";
    // The problem takes the place of the live count, as a number from a file that could not be
    // read would mislead.
    if (attempts.problem.empty())
        text += padded("  live records", 20) + std::to_string(attempts.live) + " (" +
                count_of(static_cast<int64_t>(attempts.counts.size()), "address", "addresses") + ")\n";
    else
        text += padded("  unreadable", 20) + attempts.problem + "\n";
    if (attempts.pending > 0)
        text += padded("  pending", 20) + std::to_string(attempts.pending) + " (root's store, merged by the next report)\n";
    text += packet_filter_text(look_at_packet_filter());
    return text;
}

} // namespace

int run_overview(const CommandLine &line)
{
    // The settings come first because both the enforcement check and the attempt tally work from
    // them. Everything but the packet filter is gathered before either form is built, so JSON and
    // text draw on the same data and end with the same status.
    const Settings settings = read_settings();
    const Enforcement enforced = enforcement(settings);
    const DatabaseView db = look_at_database();
    const AttemptTally attempts = tally_attempts(settings);
    if (line.json)
        out_json(overview_json(settings, enforced, db, attempts));
    else
        out(overview_text(settings, enforced, db, attempts));
    // A database that cannot be used fails every block: no status is fine then.
    return db.usable ? kExitOk : kExitFailed;
}

int run_check_config(const CommandLine & /*line*/)
{
    const Settings settings = read_settings();
    const Enforcement enforced = enforcement(settings);
    // Starts from the enforcement reasons and adds the absent keys, so one list holds every
    // complaint about the settings. Absent keys are added only for a file that was read.
    std::vector<std::string> faults = enforced.reasons;
    if (settings.readable)
        for (const std::string &key : settings.absent)
            faults.push_back(key + " is absent from " VEXO_CONF_PATH " (reads as 0)");
    const vexo::admin::DbHealth health = vexo::admin::database_health(true);
    // Database trouble is reported ahead of the settings faults and kept out of their list,
    // because it alone decides between the two failing exit statuses at the end.
    if (!health.usable()) {
        complain("check-config", database_problem_text(health) + ": blocks and changes fail");
        complain("check-config", "to fix: " + database_remedy(health));
    }
    // All three must hold: a mere warning while enforcement is on still withholds the ok line.
    // With 10 attempts, 5 minutes and 0 expire days it reads "10 failed attempts within 5 minutes
    // block an address for ever"; an attempts value of 1 switches the verb to "blocks".
    if (enforced.enabled && faults.empty() && health.usable()) {
        const AutoBlockConf &c = settings.conf;
        out("settings ok: " + count_of(c.attempts, "failed attempt", "failed attempts") + " within " +
            count_of(c.attemptMinutes, "minute", "minutes") + (c.attempts == 1 ? " blocks" : " block") +
            " an address " + (c.expireDays == 0 ? std::string("for ever") : "for " + count_of(c.expireDays, "day", "days")) +
            "\n");
        return kExitOk;
    }
    // Said only when enforcement is off, since the faults that follow may be warnings about
    // settings that do work.
    if (!enforced.enabled)
        complain("check-config", "enforcement is off: deny entries are not enforced");
    for (const std::string &fault : faults)
        complain("check-config", fault);
    // An unusable database outranks faulty settings: with both present the status is kExitFailed,
    // and kExitRejected means that the settings alone need attention.
    return health.usable() ? kExitRejected : kExitFailed;
}

} // namespace vexotool
