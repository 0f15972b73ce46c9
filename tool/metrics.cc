// metrics: the state of the protection as OpenMetrics text, for the node
// exporter's textfile collector (a timer writes it to a .prom file; README).
// Every family is a gauge: the collector reads them all the same, and the
// counters of the daemons are read as they are, without knowing which ever
// go down.
//
// The daemons of the package (vexoautoblock-syncd, vexoautoblock-nftd, any
// later vexoautoblock-*d) print their state as one JSON object with
// --status; for each one that runs, that object's numbers and booleans
// appear here as vexoautoblock_daemon_status{daemon="...",field="..."}. A
// daemon is found by its running process, and its own program is run: the
// file the process runs (opened through /proc, so no other file can be put
// in its place on the way) if it is root's and no one else may write it, and
// only for a process of root's. It gets no environment, no input, 5 seconds
// and 64 KiB of output.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "admin.h"
#include "admin_support.h"
#include "calls/admin_view.h"
#include "core/guards.h"

namespace vexotool {
namespace {

constexpr const char *kListNames[2] = {"allow", "deny"};
constexpr const char *kOriginNames[5] = {"unrecorded", "automatic", "manual", "fleet", "network"};
constexpr size_t kStatusBytes = 64 * 1024;
constexpr int kStatusMillis = 5000;

// One metric family: HELP and TYPE, then its samples.
class Families {
public:
    void family(const std::string &name, const std::string &help)
    {
        text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
        name_ = name;
    }
    void sample(const std::string &labels, double value)
    {
        char number[32];
        std::snprintf(number, sizeof number, "%.17g", value);
        text_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
    }
    void one(const std::string &name, const std::string &help, double value)
    {
        family(name, help);
        sample("", value);
    }
    std::string finish() { return text_ + "# EOF\n"; }

private:
    std::string text_, name_;
};

// A label value: backslash, quote and line end escaped.
std::string label(std::string_view key, std::string_view value)
{
    std::string text = std::string(key) + "=\"";
    for (char c : value) {
        if (c == '\\' || c == '"')
            text += '\\';
        if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text + "\"";
}

// A field of a daemon's status as part of a metric label: letters, digits
// and '_' only.
std::string field_name(std::string_view key)
{
    std::string name;
    for (char c : key)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// The numbers and booleans of a status object, nested objects as a_b.
void flatten(const Json &doc, const std::string &prefix, std::map<std::string, double> &out)
{
    for (const auto &[key, value] : doc.items()) {
        const std::string name = prefix + field_name(key);
        if (value.is_number())
            out[name] = value.get<double>();
        else if (value.is_boolean())
            out[name] = value.get<bool>() ? 1 : 0;
        else if (value.is_object() && prefix.size() < 64)
            flatten(value, name + "_", out);
    }
}


// The programs of root's running daemons of this package, by name: the
// descriptor of the file each process runs.
std::map<std::string, vexo::UniqueFd> running_daemons()
{
    std::map<std::string, vexo::UniqueFd> found;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return found;
    while (const dirent *e = ::readdir(proc.get())) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat owner;
        if (::stat(("/proc/" + pid).c_str(), &owner) != 0 || owner.st_uid != 0)
            continue;
        char target[4096];
        const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string path(target, static_cast<size_t>(n));
        if (path.ends_with(" (deleted)"))
            path.resize(path.size() - 10);
        const std::string name = path.substr(path.rfind('/') + 1);
        if (!name.starts_with("vexoautoblock-") || !name.ends_with("d") || found.count(name) != 0)
            continue;
        vexo::UniqueFd program(::open(("/proc/" + pid + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (program.get() < 0 || ::fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & 022) != 0)
            continue;
        found.emplace(name, std::move(program));
    }
    return found;
}

// What program --status printed (at most kStatusBytes, within kStatusMillis),
// or false when it could not be run, failed or took too long.
bool status_of(const std::string &name, int program, std::string &text)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    vexo::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(write_end.get(), 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(127);
        char *const argv[] = {const_cast<char *>(name.c_str()), const_cast<char *>("--status"), nullptr};
        char *const envp[] = {nullptr};
        ::fexecve(program, argv, envp);
        ::_exit(127);
    }
    write_end.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatusMillis);
    char buf[4096];
    bool complete = false;
    while (text.size() < kStatusBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p = {read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    if (!complete)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void daemon_metrics(Families &f)
{
    struct Report {
        std::string name;
        bool up = false;
        std::map<std::string, double> fields;
    };
    std::vector<Report> reports;
    for (auto &[name, program] : running_daemons()) {
        Report r{name, false, {}};
        std::string text;
        if (status_of(name, program.get(), text)) {
            const Json doc = Json::parse(text, nullptr, false);
            r.up = doc.is_object();
            if (r.up)
                flatten(doc, "", r.fields);
        }
        reports.push_back(std::move(r));
    }
    f.family("vexoautoblock_daemon_up", "Whether the running daemon answered --status with its state (1) or not (0).");
    for (const Report &r : reports)
        f.sample(label("daemon", r.name), r.up ? 1 : 0);
    f.family("vexoautoblock_daemon_status", "The numbers and booleans of each running daemon's --status.");
    for (const Report &r : reports)
        for (const auto &[field, value] : r.fields)
            f.sample(label("daemon", r.name) + "," + label("field", field), value);
}

} // namespace

int run_metrics(const CommandLine & /*line*/)
{
    Families f;
    const Settings settings = read_settings();
    const Enforcement enforced = enforcement(settings);
    const vexo::admin::DbHealth health = vexo::admin::database_health(false);
    const int64_t now = ::time(nullptr);

    f.one("vexoautoblock_enforcement_enabled", "Whether deny entries are enforced (1) or not (0).",
          enforced.enabled ? 1 : 0);
    f.one("vexoautoblock_settings_readable", "Whether the settings file can be read (1) or not (0).",
          settings.readable ? 1 : 0);
    f.one("vexoautoblock_settings_faults", "Faults found in the settings file (unknown keys, bad values, ...).",
          static_cast<double>(settings.faults.size()));
    f.one("vexoautoblock_database_healthy", "Whether the block database can be used (1) or not (0).",
          health.usable() ? 1 : 0);

    vexo::admin::EntryCounts counts;
    const bool counted = health.usable() && vexo::admin::count_entries(now, counts);
    auto by_origin = [&](const char *name, const char *help, const auto &table) {
        f.family(name, help);
        if (!counted)
            return;
        for (size_t list = 0; list < 2; list++)
            for (size_t kind = 0; kind < 5; kind++)
                f.sample(label("list", kListNames[list]) + "," + label("origin", kOriginNames[kind]),
                         static_cast<double>(table[list][kind]));
    };
    by_origin("vexoautoblock_entries", "Live address entries by list and origin.", counts.addresses);
    by_origin("vexoautoblock_networks", "Live network entries by list and origin.", counts.networks);
    const int64_t blocks = health.usable() ? vexo::admin::blocks_since(now - 3600) : -1;
    f.family("vexoautoblock_blocks_last_hour", "Blocks (of addresses and networks) made in the last hour.");
    if (blocks >= 0)
        f.sample("", static_cast<double>(blocks));

    const AttemptTally attempts = tally_attempts(settings);
    f.one("vexoautoblock_attempt_file_readable", "Whether the attempt file can be read (1) or not (0).",
          attempts.problem.empty() ? 1 : 0);
    f.one("vexoautoblock_attempts_live", "Live failed attempts inside the window, root's pending ones included.",
          static_cast<double>(attempts.live));
    f.one("vexoautoblock_attempt_addresses", "Addresses with live failed attempts.",
          static_cast<double>(attempts.counts.size()));
    f.one("vexoautoblock_attempts_pending", "Attempts in root's pending store, merged by the next report.",
          static_cast<double>(attempts.pending));

    daemon_metrics(f);
    out(f.finish());
    return kExitOk;
}

} // namespace vexotool
