// vexoautoblock: the privileged half of the auto-block library.
//
// Privilege model. The block database is root's alone (mode 0600) and the
// failed-login counting must see every report, so unprivileged services hand
// their reports and questions to this program, installed setuid root. It
// does exactly one library operation, chosen by a fixed option, on exactly
// the one address (and service name) it is given, and answers by its exit
// status. It runs no other program and no shell, reads nothing but its
// arguments and the library's own files, and keeps root only for that one
// call; then it ends.
//
// Because it runs with the rights of root on behalf of anyone:
//  - descriptors 0-2 are made sure to be open first, so that nothing the
//    library opens can land on them and receive stray output;
//  - the umask is set to 022, whatever the caller left;
//  - the environment is cleared (the library reads none; the loader already
//    ignores LD_* for a setuid program, which finds its libraries through an
//    absolute RUNPATH);
//  - the argument vector must match one command exactly: the option in the
//    first place, then its operands, each taken as data (an address that
//    begins with "-" is an address); anything else is a usage error, status
//    64, which the library reads as neither denied nor allowed;
//  - without an effective user of root (no setuid bit, or a nosuid mount) it
//    refuses with status 77 before any library call: the library would
//    otherwise hand the request straight back to this program.
//
// Exit status:
//   --attempt ADDRESS [SERVICE]  0 the report was handled, 1 it failed
//   --deny ADDRESS               1 denied, 0 not denied
//   --in-white-list ADDRESS      0 on the allow list, 1 not on it
//   64 usage error, 77 not running as root, 71 descriptors 0-2 unusable.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "vexoautoblock.h"

namespace {

constexpr int kExitUsage = 64;   // EX_USAGE
constexpr int kExitOsErr = 71;   // EX_OSERR
constexpr int kExitNoPerm = 77;  // EX_NOPERM
constexpr std::string_view kProgram = "vexoautoblock";

// One command: its option, the number of operands it takes, and the library
// call that answers it. Operands are handed over as they stand. The three
// commands answer any caller, which is what the library's hand-over needs; a
// command that changes or reveals the lists would have to check the real
// user (getuid) first, since this program gives every caller root's rights.
struct Command {
    std::string_view option;
    std::string_view operands; // for the usage text
    int min_operands;
    int max_operands;
    int (*run)(std::span<char *const> operands);
};

int run_attempt(std::span<char *const> operands)
{
    const char *service = operands.size() > 1 ? operands[1] : nullptr;
    return VEXOAutoBlockFailLoginSetWithService(operands[0], service) == 0 ? 0 : 1;
}

int run_deny(std::span<char *const> operands) { return VEXOAutoBlockCheckDenied(operands[0]) == 1 ? 1 : 0; }

int run_in_white_list(std::span<char *const> operands)
{
    return VEXOAutoBlockInWhiteList(operands[0]) == 1 ? 0 : 1;
}

constexpr Command kCommands[] = {
    {"--attempt", "ADDRESS [SERVICE]", 1, 2, run_attempt},
    {"--deny", "ADDRESS", 1, 1, run_deny},
    {"--in-white-list", "ADDRESS", 1, 1, run_in_white_list},
};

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

int usage()
{
    for (const Command &c : kCommands)
        std::fprintf(stderr, "%s %.*s %.*s %.*s\n", &c == kCommands ? "usage:" : "      ",
                     static_cast<int>(kProgram.size()), kProgram.data(), static_cast<int>(c.option.size()),
                     c.option.data(), static_cast<int>(c.operands.size()), c.operands.data());
    return kExitUsage;
}

// The command that the whole argument vector names, or nullptr.
const Command *find_command(std::span<char *const> args)
{
    if (args.empty() || args[0] == nullptr)
        return nullptr;
    std::string_view option(args[0]);
    for (const Command &c : kCommands) {
        if (c.option != option)
            continue;
        auto n = static_cast<int>(args.size()) - 1;
        return n >= c.min_operands && n <= c.max_operands ? &c : nullptr;
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (!standard_descriptors_open())
        return kExitOsErr;
    umask(022);
    clearenv();

    // argv[0] is the caller's choice and is ignored.
    std::span<char *const> args = argc > 1 ? std::span<char *const>(argv + 1, static_cast<size_t>(argc - 1))
                                           : std::span<char *const>();
    const Command *command = find_command(args);
    if (command == nullptr)
        return usage();

    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "%.*s: not running as root; it must be installed setuid root on a mount that allows setuid\n",
                     static_cast<int>(kProgram.size()), kProgram.data());
        return kExitNoPerm;
    }
    return command->run(args.subspan(1));
}
