// Shared pieces of the administration commands (see admin_support.h).
#include "admin_support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls/admin_view.h"
#include "calls/cidr.h"
#include "core/file_io.h"
#include "core/time_text.h"
#include "core/guards.h"
#include "core/key_value.h"
#include "core/login_uid.h"
#include "core/paths.h"
#include "platform/vexocore.h"

namespace vexotool {
namespace {

// Our own event code, beside the library's block event 0x12A00004: a change
// an administrator made by hand. Arguments: action, addresses (blank
// separated), the real uid, the login uid ("unset" when there is none).
constexpr unsigned kEventManualChange = 0x12A00101;
// Addresses per event line, so that a long list gives several short lines.
constexpr size_t kAddressesPerEvent = 32;

std::string errno_text(int err) { return std::strerror(err); }

constexpr std::string_view kKeys[] = {"autoblock_attempts", "autoblock_attempt_minutes", "autoblock_expire_days"};

// The file's text, or false with why not (settings are small; a bigger
// file is no settings file).
bool read_small_file(const char *path, std::string &text, std::string &why)
{
    const vexo::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        why = errno == ENOENT ? "missing" : errno_text(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        why = "not a regular settings file";
        return false;
    }
    if (!vexo::read_to_end(fd.get(), text)) {
        why = errno_text(errno);
        return false;
    }
    return true;
}

// Every key of ours in the settings file: the three counts, then the keys
// of counting by network and of repeat offenders.
constexpr std::string_view kAllKeys[] = {"autoblock_attempts",    "autoblock_attempt_minutes", "autoblock_expire_days",
                                         "autoblock_ipv6_prefix", "autoblock_ipv4_prefix",     "autoblock_expire_growth"};

// Text after a value: after its closing quote, or from the first blank or
// '#' of an unquoted value on ("3 # three", "3#three"); empty when there is
// none. The platform
// reads such a value whole, so it is no number.
std::string_view trailing_text(std::string_view value)
{
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        const size_t close = value.find(value.front(), 1);
        if (close == std::string_view::npos || close + 1 == value.size())
            return {};
        return vexo::trim(value.substr(close + 1));
    }
    const size_t blank = value.find_first_of(" \t#");
    return blank == std::string_view::npos ? std::string_view() : vexo::trim(value.substr(blank));
}

std::string near_miss(std::string_view key)
{
    const std::string_view meant = nearest_name(key, kAllKeys, 3);
    return meant.empty() ? "" : " (did you mean " + std::string(meant) + "?)";
}

// The file adds what the getter does not say: absent keys, bad values, text
// after a value, keys of ours that are unknown or misspelt, and keys given
// twice. Read by the platform's rules (core/key_value.h): lines split on
// '\n', a line whose first character other than blanks is '#' is a
// comment, a line without '=' is skipped.
void look_at_file(Settings &s)
{
    std::string text, why;
    if (!read_small_file(VEXO_CONF_PATH, text, why)) {
        if (s.unreadable.empty())
            s.unreadable = std::string(VEXO_CONF_PATH) + ": " + why;
        return;
    }
    int first_line[std::size(kAllKeys)] = {};
    vexo::each_numbered_line(text, [&](int number, std::string_view line) {
        const std::string at = "line " + std::to_string(number) + ": ";
        const size_t eq = line.find('=');
        // A line without '=' is named by its first word.
        const std::string_view key =
            vexo::trim(line.substr(0, eq != std::string_view::npos ? eq : line.find_first_of(" \t")));
        const auto known = std::find(std::begin(kAllKeys), std::end(kAllKeys), key);
        if (known == std::end(kAllKeys)) {
            // The platform's other keys are not ours to judge; ours and near misses of them are.
            const std::string meant = near_miss(key);
            if (key.starts_with("autoblock_"))
                s.faults.push_back(at + shown(key) + " is no key of the auto-block settings, so it is not read" +
                                   meant);
            else if (!meant.empty())
                s.faults.push_back(at + shown(key) + " is not read" + meant);
            return true;
        }
        const size_t k = static_cast<size_t>(known - std::begin(kAllKeys));
        if (eq == std::string_view::npos) {
            s.faults.push_back(at + std::string(key) + " has no '=' and is not read");
            return true;
        }
        if (first_line[k] != 0)
            s.faults.push_back(at + std::string(key) + " is given again (first on line " +
                               std::to_string(first_line[k]) + "); the last one counts");
        else
            first_line[k] = number;
        const std::string_view value = vexo::trim(line.substr(eq + 1));
        if (const std::string_view after = trailing_text(value); !after.empty()) {
            if (k < std::size(kKeys) && s.refused.empty())
                s.refused = at + std::string(key) + "=" + shown(value) + " has text after its value";
            s.faults.push_back(at + std::string(key) + "=" + shown(value) + " has text after its value ('" +
                               shown(after) +
                               "'): a comment stands on a line of its own, with '#' as the line's first character "
                               "other than blanks, never after a value");
            return true;
        }
        int32_t count = 0;
        if (k < std::size(kKeys) && !vexo::parse_count(value, count)) {
            s.faults.push_back(std::string(key) + "=" + shown(value) + " is no whole number from 0 to " +
                               std::to_string(INT32_MAX));
            if (s.refused.empty())
                s.refused = s.faults.back();
        }
        return true;
    });
    for (size_t k = 0; k < std::size(kKeys); k++)
        if (first_line[k] == 0)
            s.absent.emplace_back(kKeys[k]);
}

std::string code_text(int code)
{
    char text[24];
    std::snprintf(text, sizeof text, " (vexoerr=0x%04X)", static_cast<unsigned>(code));
    return text;
}

std::string attempt_file_problem()
{
    struct stat st;
    if (::lstat(VEXO_ATTEMPT_PATH, &st) != 0)
        return errno == ENOENT ? "missing" : errno_text(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_nlink > 1)
        return "has more than one link";
    return "";
}

std::string login_uid()
{
    const std::optional<int64_t> uid = vexo::login_uid();
    return uid ? std::to_string(*uid) : "unset";
}

} // namespace

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void complain(std::string_view verb, std::string_view text)
{
    std::string line = "vexoautoblock: ";
    line.append(verb).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void out_json(const Json &doc) { out(doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"); }

std::string padded(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string table_text(const std::vector<std::string> &heads, const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> width(heads.size());
    for (size_t c = 0; c < heads.size(); c++) {
        width[c] = heads[c].size();
        for (const auto &row : rows)
            width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (size_t c = 0; c < cells.size(); c++)
            text += c + 1 < cells.size() ? padded(cells[c], width[c]) + "  " : cells[c] + "\n";
        return text;
    };
    std::string text = line(heads);
    for (const auto &row : rows)
        text += line(row);
    return text;
}

std::string count_of(int64_t n, std::string_view one, std::string_view many)
{
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string local_time(int32_t t)
{
    std::string text = vexo::local_time_text(t);
    return text.empty() ? std::to_string(t) : text;
}

Json iso_time(int32_t t)
{
    std::string text = vexo::iso_time_text(t);
    return text.empty() ? Json(nullptr) : Json(text);
}

std::string expiry_text(int32_t expires) { return expires == 0 ? std::string("never") : local_time(expires); }

void put_times(Json &doc, int32_t recorded, int32_t expires)
{
    doc["recorded"] = recorded;
    doc["recorded_iso"] = iso_time(recorded);
    doc["expires"] = expires == 0 ? Json(nullptr) : Json(expires);
    doc["expires_iso"] = expires == 0 ? Json(nullptr) : iso_time(expires);
}

Json list_page_json(int64_t total, int32_t offset, std::span<const ListRow> rows)
{
    std::vector<std::string> names;
    for (const ListRow &row : rows)
        names.push_back(row.name);
    const std::vector<vexo::EntryOrigin> origins = origins_of(names);
    Json entries = Json::array();
    for (size_t i = 0; i < rows.size(); i++) {
        Json entry = rows[i].fields;
        put_times(entry, rows[i].recorded, rows[i].expires);
        entry["origin"] = origin_json(origins[i]);
        entries.push_back(std::move(entry));
    }
    return {{"total", total}, {"offset", offset}, {"count", rows.size()}, {"entries", std::move(entries)}};
}

std::string list_table(std::string_view heading, std::span<const ListRow> rows)
{
    if (rows.empty())
        return {};
    std::vector<std::string> names;
    for (const ListRow &row : rows)
        names.push_back(row.name);
    const std::vector<vexo::EntryOrigin> origins = origins_of(names);
    std::vector<std::vector<std::string>> cells;
    for (size_t i = 0; i < rows.size(); i++)
        cells.push_back({shown(rows[i].name), local_time(rows[i].recorded), expiry_text(rows[i].expires),
                         origin_text(origins[i])});
    return table_text({std::string(heading), "RECORDED", "EXPIRES", "ORIGIN"}, cells);
}

bool parse_address(std::string_view verb, const char *text, Address &address)
{
    if (VEXOAutoBlockIPToPresentFormat(text, address.present, sizeof address.present) == 0 &&
        VEXOAutoBlockIPToStandardFormat(address.present, address.standard, sizeof address.standard) == 0)
        return true;
    complain(verb, "'" + shown(text) + "': no numeric IPv4 or IPv6 address");
    return false;
}

std::string database_problem_text(const vexo::admin::DbHealth &h)
{
    using vexo::admin::DbState;
    std::string what;
    switch (h.state) {
    case DbState::Ok:
    case DbState::Missing:
    case DbState::Empty:
        return "";
    case DbState::NotRegular:
        what = "not a regular file";
        break;
    case DbState::NoAccess:
        what = h.detail;
        break;
    case DbState::CannotOpen:
        what = "cannot be opened" + (h.detail.empty() ? "" : " (" + h.detail + ")");
        break;
    case DbState::Locked:
        what = "locked by another process";
        break;
    case DbState::NotADatabase:
        what = "not a database";
        break;
    case DbState::TableMissing:
        what = "table " + h.detail + " is missing";
        break;
    case DbState::Damaged:
        what = "damaged (" + shown(h.detail) + ")";
        break;
    case DbState::ReadOnly:
        what = "read-only";
        break;
    case DbState::Failed:
        what = shown(h.detail);
        break;
    }
    return std::string(VEXO_DB_PATH) + ": " + what;
}

std::string database_remedy(const vexo::admin::DbHealth &h)
{
    using vexo::admin::DbState;
    const std::string path = VEXO_DB_PATH;
    const std::string aside = "move it aside (mv " + path + " " + path +
                              ".bad); the next change creates a new, empty database (restore the entries from a "
                              "backup, or add them again)";
    switch (h.state) {
    case DbState::Ok:
    case DbState::Missing:
    case DbState::Empty:
        return "";
    case DbState::Locked:
        return "another process has held its write lock for more than 3 seconds: find it (fuser -v " + path +
               ") and let it finish or end it; until then every block and change fails";
    case DbState::NotADatabase:
    case DbState::TableMissing:
    case DbState::NotRegular:
        return aside;
    case DbState::Damaged:
        return "restore it from a backup, or recover what is left: sqlite3 " + path + " .recover | sqlite3 " + path +
               ".new, then move " + path + ".new to " + path + " (root's, mode 0600)";
    case DbState::NoAccess:
    case DbState::ReadOnly:
        return "the file must be root's and writable, mode 0600 (chown root:root " + path + "; chmod 0600 " + path +
               "), on a file system mounted read-write";
    case DbState::CannotOpen:
    case DbState::Failed:
        return "see the system log for the library's messages about " + path;
    }
    return "";
}

namespace {

bool is_database_code(int code) { return code == ERR_DB_ACCESS || code == ERR_OPERATION_FAILED; }

// The reason of a database failure, looked at once.
std::string database_failure(const vexo::admin::DbHealth &health)
{
    const std::string why = database_problem_text(health);
    return why.empty() ? std::string(VEXO_DB_PATH) + ": a database statement failed" : why;
}

} // namespace

std::string failure_reason(int code)
{
    std::string why;
    switch (code) {
    case ERR_NO_MEMORY:
        why = "out of memory";
        break;
    case ERR_DB_ACCESS:
    case ERR_OPERATION_FAILED:
        why = database_failure(vexo::admin::database_health(false));
        break;
    case ERR_LOCK_RETRY_EXCEEDED:
        why = std::string(VEXO_ATTEMPT_PATH) + ": locked by another process";
        break;
    case ERR_STAT_FAILED:
    case ERR_MMAP_FAILED:
        why = attempt_file_problem();
        why = std::string(VEXO_ATTEMPT_PATH) + ": " + (why.empty() ? "cannot be read" : why);
        break;
    case ERR_FILE_NOT_FOUND:
    case ERR_BAD_PARAMETERS: {
        // The settings read is the usual source of these two.
        Settings settings = read_settings();
        why = !settings.readable ? settings.unreadable : code == ERR_FILE_NOT_FOUND ? "a file is missing"
                                                                                   : "bad parameters";
        break;
    }
    case ERR_BAD_ADDRESS:
        why = "no numeric IPv4 or IPv6 address";
        break;
    default:
        why = "failed";
        break;
    }
    return why + code_text(code);
}

int failed(std::string_view verb)
{
    const int code = VLIBCErrGet();
    if (!is_database_code(code)) {
        complain(verb, failure_reason(code));
        return kExitFailed;
    }
    const vexo::admin::DbHealth health = vexo::admin::database_health(false);
    complain(verb, database_failure(health) + code_text(code));
    if (const std::string remedy = database_remedy(health); !remedy.empty())
        complain(verb, "to fix: " + remedy);
    return kExitFailed;
}

Settings read_settings()
{
    Settings s;
    AutoBlockConf conf = {};
    if (VEXOAutoBlockConfGet(&conf) == 0) {
        s.readable = true;
        s.conf = conf;
    }
    const int code = s.readable ? 0 : VLIBCErrGet();
    look_at_file(s);
    if (!s.readable && s.unreadable.empty()) {
        s.unreadable = std::string(VEXO_CONF_PATH) + ": " +
                       (code == ERR_BAD_PARAMETERS && !s.refused.empty() ? s.refused
                        : code == ERR_BAD_PARAMETERS                    ? "a value is malformed"
                                                                        : "cannot be read") +
                       code_text(code);
    }
    if (AutoBlockNetConf net = {}; VEXOAutoBlockConfGetNet(&net) == 0) {
        s.net = net;
        if (net.badKeys & AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX)
            s.faults.emplace_back("autoblock_ipv6_prefix is no whole number from 1 to 128 (read as 128)");
        if (net.badKeys & AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX)
            s.faults.emplace_back("autoblock_ipv4_prefix is no whole number from 1 to 32 (read as 32)");
        if (net.badKeys & AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH)
            s.faults.emplace_back("autoblock_expire_growth is no decimal of at least 1 (read as 1)");
    }
    if (s.readable) {
        // Values the platform took although no whole number (a negative one)
        // are faults all the same.
        for (size_t k = 0; k < std::size(kKeys); k++) {
            int32_t v = k == 0 ? conf.attempts : k == 1 ? conf.attemptMinutes : conf.expireDays;
            std::string key(kKeys[k]);
            bool named = std::any_of(s.faults.begin(), s.faults.end(),
                                     [&](const std::string &f) { return f.starts_with(key + "="); });
            if (v < 0 && !named)
                s.faults.push_back(key + "=" + std::to_string(v) + " is no whole number from 0 to " +
                                   std::to_string(INT32_MAX));
        }
    }
    return s;
}

Enforcement enforcement(const Settings &s)
{
    Enforcement e;
    e.enabled = VEXOAutoBlockIsEnabled() == 1;
    auto absent = [&](std::string_view key) {
        return std::find(s.absent.begin(), s.absent.end(), key) != s.absent.end() ? " (absent)" : "";
    };
    if (!s.readable) {
        e.reasons.push_back("the settings cannot be read: " + s.unreadable);
    } else if (s.conf.attempts == 0 && s.conf.attemptMinutes == 0) {
        e.reasons.push_back(std::string("autoblock_attempts") + absent("autoblock_attempts") +
                            " and autoblock_attempt_minutes" + absent("autoblock_attempt_minutes") + " are both 0");
    } else if (!e.enabled) {
        e.reasons.push_back("the library reads the settings as off (the settings lock may be held)");
    }
    if (s.readable && e.enabled) {
        if (s.conf.attempts <= 0)
            e.reasons.push_back(std::string("autoblock_attempts") + absent("autoblock_attempts") + " is " +
                                std::to_string(s.conf.attempts) + ": failed logins never block");
        if (s.conf.attemptMinutes == 0)
            e.reasons.push_back(std::string("autoblock_attempt_minutes") + absent("autoblock_attempt_minutes") +
                                " is 0: failed attempts are not kept, so they never add up to a block");
    }
    for (const std::string &f : s.faults)
        e.reasons.push_back(f);
    return e;
}

std::vector<vexo::EntryOrigin> origins_of(const std::vector<std::string> &texts)
{
    std::vector<std::string> entries;
    for (const std::string &text : texts) {
        vexo::net::Network n;
        entries.push_back(text.find('/') != std::string::npos &&
                                  vexo::net::parse_cidr(text, &n) == vexo::net::CidrError::None
                              ? vexo::origin_entry(n)
                              : text);
    }
    std::vector<vexo::EntryOrigin> origins;
    if (!vexo::admin::origins_of(entries, origins))
        origins.assign(texts.size(), vexo::EntryOrigin{});
    return origins;
}

namespace {

// The service as stored: any caller may have named it, so it is shown escaped.
std::string service_text(const vexo::EntryOrigin &o) { return o.service ? shown(*o.service) : "no service named"; }

std::string failures_text(const vexo::EntryOrigin &o)
{
    return o.failures ? count_of(*o.failures, "failure", "failures") : std::string("failures not recorded");
}

} // namespace

std::string origin_text(const vexo::EntryOrigin &o)
{
    using vexo::OriginKind;
    const std::string unprivileged = o.privileged ? "" : ", reported by an unprivileged caller";
    switch (o.kind) {
    case OriginKind::Automatic:
        return "automatic (" + service_text(o) + ", " + failures_text(o) + unprivileged + ")";
    case OriginKind::Manual:
        return "manual (login uid " + (o.uid ? std::to_string(*o.uid) : std::string("unset")) + ")";
    case OriginKind::Fleet:
        return o.node ? "fleet (node " + shown(*o.node) + ")" : std::string("fleet");
    case OriginKind::Network:
        return "network block (" + (o.prefix ? "/" + std::to_string(*o.prefix) + ": " : std::string()) +
               (o.counted ? count_of(*o.counted, "address", "addresses") + ", " : std::string()) + failures_text(o) +
               ", " + service_text(o) + unprivileged + ")";
    case OriginKind::Unset:
        break;
    }
    return "unrecorded";
}

Json origin_json(const vexo::EntryOrigin &o)
{
    using vexo::OriginKind;
    auto optional = [](const auto &value) { return value ? Json(*value) : Json(nullptr); };
    switch (o.kind) {
    case OriginKind::Automatic:
        return {{"kind", "automatic"},
                {"service", optional(o.service)},
                {"failures", optional(o.failures)},
                {"privileged", o.privileged}};
    case OriginKind::Manual:
        return {{"kind", "manual"}, {"login_uid", optional(o.uid)}};
    case OriginKind::Fleet:
        return {{"kind", "fleet"}, {"node", optional(o.node)}};
    case OriginKind::Network:
        return {{"kind", "network"},     {"prefix", optional(o.prefix)},     {"addresses", optional(o.counted)},
                {"failures", optional(o.failures)}, {"service", optional(o.service)}, {"privileged", o.privileged}};
    case OriginKind::Unset:
        break;
    }
    return {{"kind", "unrecorded"}};
}

namespace {
uid_t kept_caller = static_cast<uid_t>(-1);
}

void keep_caller_uid(uid_t uid) { kept_caller = uid; }

uid_t caller_uid() { return kept_caller; }

void record_change(std::string_view action, const std::vector<std::string> &addresses)
{
    const std::string action_text(action);
    const std::string uid = std::to_string(caller_uid());
    const std::string login = login_uid();
    for (size_t i = 0; i < addresses.size(); i += kAddressesPerEvent) {
        std::string joined;
        for (size_t j = i; j < std::min(addresses.size(), i + kAddressesPerEvent); j++)
            joined += (joined.empty() ? "" : " ") + addresses[j];
        if (VEXOLogSet1(1, 2, kEventManualChange, action_text.c_str(), joined.c_str(), uid.c_str(), login.c_str()) <
            0)
            complain(action_text, "the change was made, but its event could not be written to " VEXO_EVENTS_PATH);
    }
}

} // namespace vexotool
