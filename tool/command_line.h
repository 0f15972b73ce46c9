// The command line of the privileged tool, parsed without touching anything:
// no library call, no lookup, no file. The tool and its fuzz target share it,
// so what the fuzzer proves about the parser holds for the installed program.
#ifndef VEXOTOOL_COMMAND_LINE_H
#define VEXOTOOL_COMMAND_LINE_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexotool {

// Exit statuses shared by every command (the delegation options answer with
// 0 and 1 in their own senses, see vexoautoblock.cc).
constexpr int kExitOk = 0;        // done; every address went in
constexpr int kExitRejected = 1;  // some addresses were rejected, each one reported; the rest went in
constexpr int kExitFailed = 2;    // the library operation failed; its reason is reported
constexpr int kExitUsage = 64;    // EX_USAGE: the command line is wrong
constexpr int kExitSoftware = 70; // EX_SOFTWARE: out of memory or another internal failure
constexpr int kExitOsErr = 71;    // EX_OSERR: descriptors 0-2 cannot be made usable
constexpr int kExitIoErr = 74;    // EX_IOERR: the output could not be written
constexpr int kExitNoPerm = 77;   // EX_NOPERM: not root (real user for administration, effective for all)

enum class Verb {
    // Delegation: what the library hands to this program for any caller.
    Attempt,
    Deny,
    InWhiteList,
    // Open to everyone as well: they read nothing.
    Help,
    Version,
    // Administration: these change or reveal the lists, the settings or the
    // attempts, for the real root only.
    List,
    Add,
    Del,
    Status,
    Reset,
    Attempts,
    CheckConfig,
    Metrics,
};

// Order and direction of "list", as the list query takes them.
enum class Order : uint32_t { Address = 0, Recorded = 1, Expires = 2 };

struct CommandLine {
    Verb verb = Verb::Help;
    // Operands as given (pointers into the argument vector): the address and
    // the service of the delegation options, the addresses of add, del,
    // status, reset and attempts.
    std::vector<const char *> operands;
    bool allow = false; // --allow; the deny list otherwise
    bool all = false;   // del --all: every entry of one list
    const char *match = nullptr;
    Order order = Order::Address;
    bool descending = false;
    int32_t offset = 0;
    int32_t limit = -1; // all rows
    int32_t days = -1;  // --days not given
    bool json = false;
};

// The verb named by the first argument, without looking any further: the
// caller checks the real user of an administration verb before anything else
// is read. False when there is no such verb.
bool find_verb(std::span<char *const> args, Verb &verb);

// "unknown command 'TEXT'", with the command meant when one is near.
std::string unknown_command(std::string_view text);

// Whether the verb changes or reveals the lists.
bool is_admin(Verb verb);

// The whole command line. On failure, error holds one short line saying what
// is wrong (the caller's texts in it are cut and escaped).
bool parse_command_line(std::span<char *const> args, CommandLine &line, std::string &error);

// Whether text could be given to the address lookup at all: a numeric IPv4
// or IPv6 address (with an optional zone) or a host name made of labels of
// letters, digits and inner hyphens. Anything else (empty, too long, blanks,
// control characters, shell characters, bytes above 127) cannot name a host,
// so it is never sent to a resolver.
bool may_name_a_host(std::string_view text);

// Whether text (the caller's TZ) is a time zone name such as "UTC" or
// "Europe/Berlin": letters, digits, '_', '+' and '-' in components joined by
// '/', never a path of its own (no leading '/' or ':', no "." or "..").
bool is_zone_name(std::string_view text);

// The name among names nearest to text, for a "did you mean" (letter case
// ignored, a swap of two neighbours one edit), when at most max_edits away
// and not text itself; empty when there is none.
std::string_view nearest_name(std::string_view text, std::span<const std::string_view> names, size_t max_edits);

// Text fit for a one-line message: escaped as every log text is
// (core/log_text.h), cut to 64 bytes with "..." after it.
std::string shown(std::string_view text);

// The usage text, one line per command (the manual page and the completion
// follow it).
std::string usage_text();
// What --help prints: the usage text, then a line or two per command.
std::string help_text();

} // namespace vexotool

#endif
