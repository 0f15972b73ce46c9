// Shared pieces of the administration commands (see admin_support.h).
#include "admin_support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls/sqlite.h"
#include "core/file_io.h"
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

// The file adds what the getter does not say: absent keys and bad values.
void look_at_file(Settings &s)
{
    std::string text, why;
    if (!read_small_file(VEXO_CONF_PATH, text, why)) {
        if (s.unreadable.empty())
            s.unreadable = std::string(VEXO_CONF_PATH) + ": " + why;
        return;
    }
    bool seen[std::size(kKeys)] = {};
    vexo::each_setting(text, [&](std::string_view key, std::string_view value) {
        for (size_t k = 0; k < std::size(kKeys); k++) {
            if (key != kKeys[k])
                continue;
            seen[k] = true;
            int32_t count = 0;
            if (!vexo::parse_count(value, count))
                s.faults.push_back(std::string(key) + "=" + shown(value) + " is no whole number from 0 to " +
                                   std::to_string(INT32_MAX));
        }
        return true;
    });
    for (size_t k = 0; k < std::size(kKeys); k++)
        if (!seen[k])
            s.absent.emplace_back(kKeys[k]);
}

// The one step's result as a reason, or "" when it went well.
std::string sqlite_problem(int rc, sqlite3 *db)
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return "";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "locked by another process";
    case SQLITE_NOTADB:
        return "not a database";
    case SQLITE_CORRUPT:
        return "damaged (" + std::string(sqlite3_errmsg(db)) + ")";
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return "permission denied";
    case SQLITE_READONLY:
        return "read-only";
    case SQLITE_CANTOPEN:
        return "cannot be opened";
    default: {
        std::string message = sqlite3_errmsg(db);
        if (message.starts_with("no such table"))
            return "table AutoBlockIP is missing";
        return message;
    }
    }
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

std::string local_time(int32_t t)
{
    time_t when = t;
    struct tm tm {};
    char text[64];
    if (localtime_r(&when, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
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

void put_times(Json &doc, int32_t recorded, int32_t expires)
{
    doc["recorded"] = recorded;
    doc["recorded_iso"] = iso_time(recorded);
    doc["expires"] = expires == 0 ? Json(nullptr) : Json(expires);
    doc["expires_iso"] = expires == 0 ? Json(nullptr) : iso_time(expires);
}

bool parse_address(std::string_view verb, const char *text, Address &address)
{
    if (VEXOAutoBlockIPToPresentFormat(text, address.present, sizeof address.present) == 0 &&
        VEXOAutoBlockIPToStandardFormat(address.present, address.standard, sizeof address.standard) == 0)
        return true;
    complain(verb, "'" + shown(text) + "': no numeric IPv4 or IPv6 address");
    return false;
}

std::string database_problem(bool deep)
{
    struct stat st;
    if (::stat(VEXO_DB_PATH, &st) != 0)
        return std::string(VEXO_DB_PATH) + ": " + (errno == ENOENT ? "missing" : errno_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::string(VEXO_DB_PATH) + ": not a regular file";
    if (st.st_size == 0)
        return ""; // the next open gives it the schema
    if (::access(VEXO_DB_PATH, R_OK | W_OK) != 0)
        return std::string(VEXO_DB_PATH) + ": " + errno_text(errno);

    vexo::Connection db;
    int rc = vexo::open_connection(VEXO_DB_PATH, SQLITE_OPEN_READWRITE, 200, db);
    std::string problem = sqlite_problem(rc, db.get());
    if (problem.empty()) {
        rc = sqlite3_exec(db.get(), "SELECT count(*) FROM AutoBlockIP", nullptr, nullptr, nullptr);
        problem = sqlite_problem(rc, db.get());
    }
    // A writer that stopped half way keeps its lock: reads still work, every
    // change fails. Taking the write lock for a moment shows it.
    if (problem.empty()) {
        rc = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        problem = sqlite_problem(rc, db.get());
        vexo::run_sql(db.get(), "ROLLBACK");
    }
    if (problem.empty() && deep) {
        vexo::Statement stmt;
        rc = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, stmt.out(), nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const std::string verdict = vexo::column_string(stmt.get(), 0);
            if (verdict != "ok")
                problem = "damaged (quick_check: " + shown(verdict) + ")";
        } else {
            problem = sqlite_problem(rc, db.get());
        }
    }
    return problem.empty() ? "" : std::string(VEXO_DB_PATH) + ": " + problem;
}

std::string failure_reason(int code)
{
    std::string why;
    switch (code) {
    case ERR_NO_MEMORY:
        why = "out of memory";
        break;
    case ERR_DB_ACCESS:
    case ERR_OPERATION_FAILED:
        why = database_problem(false);
        if (why.empty())
            why = std::string(VEXO_DB_PATH) + ": a database statement failed";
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

int failed(std::string_view verb) { return complain(verb, failure_reason(VLIBCErrGet())), kExitFailed; }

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
                       (code == ERR_BAD_PARAMETERS && !s.faults.empty() ? s.faults.front()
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
