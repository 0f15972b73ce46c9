// A short demonstration of the library's main job against the sandbox root
// compiled into this build: a service reports three failed logins of one
// client within the window, and the third blocks it.
//
// It starts from a clean state (settings, database, attempt file, event and
// notification logs below the sandbox root) and touches nothing outside it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

static_assert(sizeof(VEXO_ROOT_DIR) > 1, "the demonstration needs a sandbox root");

namespace {

constexpr const char *kClient = "203.0.113.7";
constexpr const char *kService = "sshd";
constexpr int kAttempts = 3;
constexpr int kMinutes = 10;
constexpr int kDays = 1;

bool make_dir(const std::string &dir, mode_t mode)
{
    if (::mkdir(dir.c_str(), mode) < 0 && errno != EEXIST) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    return ::chmod(dir.c_str(), mode) == 0;
}

// The sandbox's directories, this demonstration's settings, and none of the
// state a previous run left behind.
bool prepare_sandbox()
{
    const std::string root = VEXO_ROOT_DIR;
    const struct {
        const char *dir;
        mode_t mode;
    } layout[] = {{"", 0755}, {"/etc", 0755}, {"/tmp", 01777}, {"/var", 0755}, {"/var/log", 0755},
                  {"/var/log/vexo", 0755}};
    for (const auto &d : layout)
        if (!make_dir(root + d.dir, d.mode))
            return false;
    for (const char *stale : {VEXO_DB_PATH, VEXO_ATTEMPT_PATH, VEXO_LEGACY_DENY_PATH, VEXO_EVENTS_PATH,
                              VEXO_NOTIFY_PATH})
        ::unlink(stale);
    std::ofstream conf(VEXO_CONF_PATH, std::ios::trunc);
    conf << "autoblock_attempts=\"" << kAttempts << "\"\n"
         << "autoblock_attempt_minutes=\"" << kMinutes << "\"\n"
         << "autoblock_expire_days=\"" << kDays << "\"\n"
         // Every IPv6 subscriber holds a /64: count its addresses together.
         << "autoblock_ipv6_prefix=\"64\"\n";
    return static_cast<bool>(conf);
}

// Live records of the client in the attempt file.
int attempts_on_file()
{
    int fd = ::open(VEXO_ATTEMPT_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int n = 0;
    AutoBlockEntry e;
    while (::read(fd, &e, sizeof e) == static_cast<ssize_t>(sizeof e))
        if (e.time != 0 && e.ip[0] != '\0' && std::strncmp(e.ip, kClient, sizeof e.ip) == 0)
            n++;
    ::close(fd);
    return n;
}

std::string local_time(int32_t t)
{
    if (t == 0)
        return "never";
    time_t when = t;
    struct tm tm;
    char buf[64] = {};
    if (localtime_r(&when, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0)
        return std::to_string(t);
    return buf;
}

void print_lines(const char *label, const char *file)
{
    std::ifstream in(file);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        std::printf("%-13s %s\n", label, line.c_str());
        any = true;
    }
    if (!any)
        std::printf("%-13s (none written to %s)\n", label, file);
}

} // namespace

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run the demonstration as root: unprivileged reports go to the privileged tool\n");
        return 2;
    }
    if (!prepare_sandbox())
        return 1;
    std::printf("sandbox root: %s\n", VEXO_ROOT_DIR);
    std::printf("settings:     %d failed logins within %d minutes block an address for %d %s\n\n", kAttempts,
                kMinutes, kDays, kDays == 1 ? "day" : "days");

    bool as_expected = true;
    for (int report = 1; report <= kAttempts; report++) {
        int rc = VEXOAutoBlockFailLoginSetWithService(kClient, kService);
        // The question a service asks before it serves the client.
        bool denied = VEXOAutoBlockCheckDenied(kClient) == 1;
        std::printf("report %d: VEXOAutoBlockFailLoginSetWithService(\"%s\", \"%s\") = %d", report, kClient, kService,
                    rc);
        if (rc < 0)
            std::printf(" (vexoerr=0x%04X)", VLIBCErrGet());
        std::printf("; attempts on file: %d; VEXOAutoBlockCheckDenied: %s\n", attempts_on_file(),
                    denied ? "denied" : "not denied");
        as_expected = as_expected && rc == 0 && denied == (report == kAttempts);
    }

    std::printf("\n");
    print_lines("event:", VEXO_EVENTS_PATH);
    print_lines("notification:", VEXO_NOTIFY_PATH);

    sqlite3 *db = nullptr;
    int32_t status = -1, expire = 0, record = 0;
    if (VEXOAutoBlockDBOpen(&db) == 0 && VEXOAutoBlockDbIPStatusDate(db, kClient, &status, &expire, &record) == 0)
        std::printf("\ndeny row:     %s  status %d%s  recorded %s  expires %s\n", kClient, status,
                    status == AUTOBLOCK_STATUS_DENY ? " (denied)" : "", local_time(record).c_str(),
                    local_time(expire).c_str());
    else
        std::printf("\ndeny row:     cannot be read (vexoerr=0x%04X)\n", VLIBCErrGet());
    VEXOAutoBlockDBClose(db);

    std::printf("\n%s\n", as_expected ? "blocked on the third report, as configured"
                                      : "UNEXPECTED: the client was not blocked exactly on the third report");
    return as_expected ? 0 : 1;
}
