// vexoautoblock: the privileged half of the auto-block library, and the
// administrator's command for the block lists.
//
// Privilege model. The block database is root's alone (mode 0600) and the
// failed-login counting must see every report, so unprivileged services hand
// their reports and questions to this program, installed setuid root. For
// them it does exactly one library operation, chosen by a fixed option, on
// exactly the one address (and service name) it is given, and answers by its
// exit status. The administration commands change or reveal the lists, so
// they are for the real user root alone (the caller's real user, read first
// thing, not only the effective user that the setuid bit gives everyone):
// for anyone else the verb is the only argument looked at before the
// refusal. The program runs no shell and no other program (but for root's
// metrics, which runs each of root's running daemons of this package with
// --status, metrics.cc), reads nothing but its arguments, TZ (a zone name,
// for the times it prints), its caller's /proc/self/loginuid (the uid a
// manual change is logged with) and the library's own files, does that one
// operation and ends.
//
// Because it runs with the rights of root on behalf of anyone:
//  - the caller's real user is kept first, for every later check of it;
//  - descriptors 0-2 are made sure to be open, so that nothing the library
//    opens can land on them and receive stray output;
//  - it becomes root entirely (real, effective and saved user and group 0, no
//    supplementary groups), so the caller can no longer signal, stop or
//    trace it while it holds the attempt file's or the database's lock: the
//    kernel lets a user signal only processes whose real or saved user is
//    theirs. Job-control stops from the caller's terminal are ignored, the
//    caller's interval timers are cleared, resource limits that could kill
//    it mid-commit (file size, CPU time, memory, descriptors) are lifted and
//    an idle scheduling class or low priority is undone, so the caller can
//    neither stop nor starve it;
//  - the umask is set to 022, whatever the caller left;
//  - the environment is cleared (the library reads none; the loader already
//    ignores LD_* for a setuid program, which finds its libraries through an
//    absolute RUNPATH); only TZ is put back, and only when it is a zone name
//    (never a path: command_line.cc); no locale is set up;
//  - the argument vector must match one command exactly (command_line.cc);
//    anything else is a usage error, status 64, which the library reads as
//    neither denied nor allowed; so is a service name of more than 64 bytes
//    or with a byte that is not printable ASCII (the library cleans the
//    names it hands over);
//  - an address operand that cannot be an address or a host name (empty,
//    blanks, control or shell characters, bytes above 127, too long) gets
//    the answer for an unknown address without any library call, so no such
//    text ever reaches a resolver;
//  - without an effective user of root (no setuid bit, or a nosuid mount) it
//    refuses with status 77 before any library call: the library would
//    otherwise hand the request straight back to this program;
//  - no exception leaves main: one that escapes is status 70.
// Nothing of this is done without an effective user of root (the refusal
// below follows); an effective root that cannot become root entirely ends
// with status 71.
//
// Exit status:
//   --attempt ADDRESS [SERVICE]  0 the library took the report (a record or
//                                block that then fails is only logged), 1 the
//                                text resolves to no address
//   --deny ADDRESS               1 denied, 0 not denied
//   --in-white-list ADDRESS      0 on the allow list, 1 not on it
//   --help, -h, help, --version  0
//   list, add, del, status, reset, metrics
//                                0 done (every address went in), 1 some
//                                addresses were rejected (each one named on
//                                stderr, the others went in), 2 the library
//                                operation failed (its reason on stderr;
//                                status and check-config: the database
//                                cannot be used)
//   64 usage error, 70 internal failure (out of memory), 71 descriptors 0-2
//   unusable or root's identity not taken, 74 the output could not be
//   written, 77 not root.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "admin.h"
#include "calls/report.h"
#include "command_line.h"
#include "core/service_name.h"
#include "vexoautoblock.h"

namespace {

using namespace vexotool;

// Makes sure 0, 1 and 2 are open: a closed one gets /dev/null. False when
// that cannot be done.
bool standard_descriptors_open()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one.
        int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}

// Root entirely: real, effective and saved user and group 0 and no
// supplementary groups, then nothing the caller set can stop, starve or kill
// the run: job-control signals are ignored (SIGSTOP cannot be, but the caller
// may signal this process no more), interval timers kept over exec are
// cleared, the scheduling class and priorities are the normal ones, and the
// limits that a commit may meet are at least the usual defaults. False when
// a step that a stop or a kill depends on fails.
bool take_root_identity()
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
        return false;
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
        if (std::signal(sig, SIG_IGN) == SIG_ERR)
            return false;
    const struct itimerval off = {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        if (::setitimer(timer, &off, nullptr) != 0)
            return false;
    // Best effort: a container may deny root these, and a run at a low
    // priority is slow, never stopped.
    const struct sched_param normal = {};
    (void)::sched_setscheduler(0, SCHED_OTHER, &normal);
    (void)::setpriority(PRIO_PROCESS, 0, 0);
    // I/O class "none": I/O follows the CPU priority, as for any new process.
    (void)::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, 0);
    static const struct {
        int resource;
        rlim_t floor;
    } limits[] = {
        {RLIMIT_FSIZE, RLIM_INFINITY}, {RLIMIT_CPU, RLIM_INFINITY},        {RLIMIT_AS, RLIM_INFINITY},
        {RLIMIT_DATA, RLIM_INFINITY},  {RLIMIT_STACK, rlim_t{8} << 20}, {RLIMIT_NOFILE, 1024},
    };
    for (const auto &l : limits) {
        struct rlimit now;
        if (::getrlimit(l.resource, &now) != 0)
            return false;
        struct rlimit lifted = {std::max(now.rlim_cur, l.floor), std::max(now.rlim_max, l.floor)};
        if (::setrlimit(l.resource, &lifted) == 0)
            continue;
        // Root without CAP_SYS_RESOURCE (in a container) cannot raise a hard
        // limit the caller lowered: the soft one goes up to it.
        lifted = {std::max(now.rlim_cur, std::min(l.floor, now.rlim_max)), now.rlim_max};
        if (::setrlimit(l.resource, &lifted) != 0)
            return false;
    }
    // A limit that stays makes a write fail (SQLite rolls back, the record is
    // not appended) or leaves the CPU limit's hard end; it never kills at
    // the soft one.
    for (int sig : {SIGXFSZ, SIGXCPU})
        if (std::signal(sig, SIG_IGN) == SIG_ERR)
            return false;
    return true;
}

// Whether the C library knows zone (a name that passed is_zone_name): a
// POSIX zone rule ("VXT-3", "UTC0", "CET-1CEST") or a file of the zone
// database. An unknown name would be read as UTC and labelled with the name
// itself ("Mars"), which then passes for a zone.
bool is_known_zone(const std::string &zone)
{
    auto letters = [&](size_t &at) {
        const size_t from = at;
        while (at < zone.size() && std::isalpha(static_cast<unsigned char>(zone[at])))
            at++;
        return at - from >= 3;
    };
    auto offset = [&](size_t &at) {
        if (at < zone.size() && (zone[at] == '+' || zone[at] == '-'))
            at++;
        const size_t from = at;
        while (at < zone.size() && std::isdigit(static_cast<unsigned char>(zone[at])))
            at++;
        return at > from && at - from <= 2;
    };
    size_t at = 0;
    if (letters(at) && offset(at)) {
        if (at == zone.size())
            return true;
        if (letters(at) && (at == zone.size() || (offset(at) && at == zone.size())))
            return true;
    }
    struct stat st;
    return ::stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void say(FILE *to, const std::string &text) { std::fwrite(text.data(), 1, text.size(), to); }

int usage_error(const std::string &why)
{
    say(stderr, "vexoautoblock: " + why + "\n" + usage_text());
    return kExitUsage;
}

// The delegation options answer for one address text. A text that cannot
// name a host gets the answer of an address that is nowhere.
int run_delegated(const CommandLine &line, uid_t caller)
{
    const char *address = line.operands[0];
    const bool lookable = may_name_a_host(address);
    switch (line.verb) {
    case Verb::Attempt: {
        const char *service = line.operands.size() > 1 ? line.operands[1] : nullptr;
        // The counting learns who reported: a forged report stays local.
        return lookable && vexo::report_failed_login_for(address, service, caller) == 0 ? 0 : 1;
    }
    case Verb::Deny:
        return lookable && VEXOAutoBlockCheckDenied(address) == 1 ? 1 : 0;
    case Verb::InWhiteList:
        return lookable && VEXOAutoBlockInWhiteList(address) == 1 ? 0 : 1;
    default:
        return kExitSoftware;
    }
}

// caller: the real user that ran the program.
int run(std::span<char *const> args, uid_t caller)
{
    Verb verb;
    if (!find_verb(args, verb))
        return usage_error(args.empty() || args[0] == nullptr ? "no command given" : unknown_command(args[0]));
    // Nothing of an administration command is read before this.
    if (is_admin(verb) && caller != 0) {
        say(stderr, "vexoautoblock: the administration commands change or reveal the block lists; only root may "
                    "run them\n");
        return kExitNoPerm;
    }

    CommandLine line;
    std::string error;
    if (!parse_command_line(args, line, error))
        return usage_error(error);
    if (line.verb == Verb::Attempt && line.operands.size() > 1 && !vexo::is_service_name(line.operands[1]))
        return usage_error("the service name must be at most 64 printable ASCII characters");
    if (line.verb == Verb::Help) {
        say(stdout, help_text());
        return kExitOk;
    }
    if (line.verb == Verb::Version) {
        say(stdout, "vexoautoblock " VEXO_VERSION "\n");
        return kExitOk;
    }
    if (geteuid() != 0) {
        say(stderr, "vexoautoblock: not running as root; it must be installed setuid root on a mount that allows "
                    "setuid\n");
        return kExitNoPerm;
    }
    return is_admin(line.verb) ? run_admin(line, caller) : run_delegated(line, caller);
}

} // namespace

int main(int argc, char **argv)
{
    const uid_t caller = getuid();
    if (!standard_descriptors_open())
        return kExitOsErr;
    if (geteuid() == 0 && !take_root_identity())
        return kExitOsErr;
    umask(022);
    // Human output shows local times; the caller's zone survives the cleared
    // environment only as a name, and one the C library does not know is
    // read as UTC and called so.
    const char *tz = getenv("TZ");
    std::string zone = tz != nullptr && is_zone_name(tz) ? tz : "";
    if (!zone.empty() && !is_known_zone(zone))
        zone = "UTC0";
    clearenv();
    if (!zone.empty())
        setenv("TZ", zone.c_str(), 1);

    // argv[0] is the caller's choice and is ignored.
    std::span<char *const> args = argc > 1 ? std::span<char *const>(argv + 1, static_cast<size_t>(argc - 1))
                                           : std::span<char *const>();
    int status;
    try {
        status = run(args, caller);
    } catch (...) {
        return kExitSoftware;
    }
    if (std::fflush(stdout) != 0 && status == kExitOk)
        return kExitIoErr;
    return status;
}
