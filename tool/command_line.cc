// Parsing the tool's command line. Everything here is pure: the texts are
// looked at, never acted on.
//
// The delegation options keep the exact form the library runs them with: the
// option first, then its operands taken as data, so an address that begins
// with "-" is an address. The administration verbs take GNU-style options
// ("--name VALUE" or "--name=VALUE") mixed with operands, "--" ending the
// options; an option the verb does not know, a repeated one or a malformed
// value is a usage error.
#include "command_line.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "core/decimal.h"
#include "core/log_text.h"

namespace vexotool {
namespace {

// Turns the argument vector into a CommandLine, or into one line of error text. parse_command_line
// finds the verb, then either counts the operands of a delegation, help or version verb itself or
// passes the line to parse_admin. There read_arguments fills the fields and collects a bit set of
// the options seen, and check_combination judges the two together. Failure carries the caller's
// error string through these steps, so a failing one can set it and return false in one
// expression. Operands and the match text point into the argument vector, which must outlive the
// CommandLine. The helpers for near names, host names, zone names and message text keep no state.
struct VerbInfo {
    std::string_view name;
    Verb verb;
};

// Several rows may share a verb, and their order counts: verb_name returns the first, so messages
// call Verb::Help "--help" and not "-h". A new administration verb also needs its place in
// options_of, check_combination and is_admin.
constexpr std::array kVerbs = {
    VerbInfo{"--attempt", Verb::Attempt},
    VerbInfo{"--deny", Verb::Deny},
    VerbInfo{"--in-white-list", Verb::InWhiteList},
    VerbInfo{"--help", Verb::Help},
    VerbInfo{"-h", Verb::Help},
    VerbInfo{"help", Verb::Help},
    VerbInfo{"--version", Verb::Version},
    VerbInfo{"-V", Verb::Version},
    VerbInfo{"list", Verb::List},
    VerbInfo{"add", Verb::Add},
    VerbInfo{"del", Verb::Del},
    VerbInfo{"status", Verb::Status},
    VerbInfo{"reset", Verb::Reset},
    VerbInfo{"attempts", Verb::Attempts},
    VerbInfo{"check-config", Verb::CheckConfig},
    VerbInfo{"metrics", Verb::Metrics},
};

std::string_view verb_name(Verb verb)
{
    for (const VerbInfo &v : kVerbs)
        if (v.verb == verb)
            return v.name;
    // Each enumerator has a row in kVerbs, so this is reached only when a verb is added without
    // one.
    return "?";
}

// One bit per option, so that a set of them fits in an unsigned: options_of returns such a set,
// and read_arguments keeps another of those already given.
enum Opt : unsigned {
    kDeny = 1u << 0,
    kAllow = 1u << 1,
    kMatch = 1u << 2,
    kOrder = 1u << 3,
    kDesc = 1u << 4,
    kOffset = 1u << 5,
    kLimit = 1u << 6,
    kJson = 1u << 7,
    kDays = 1u << 8,
    kHelp = 1u << 9,
    kAll = 1u << 10,
};

struct OptionInfo {
    std::string_view name;
    Opt opt;
    // When true, read_arguments takes the text after "=" or else the whole next argument; when
    // false, a "=VALUE" is an error.
    bool takes_value;
};

// A new option needs a bit in Opt, a row here, a case in apply_option and a place in options_of;
// without the last, each verb reports it as unknown.
constexpr std::array kOptions = {
    OptionInfo{"--deny", kDeny, false},    OptionInfo{"--allow", kAllow, false}, OptionInfo{"--match", kMatch, true},
    OptionInfo{"--order", kOrder, true},   OptionInfo{"--desc", kDesc, false},   OptionInfo{"--offset", kOffset, true},
    OptionInfo{"--limit", kLimit, true},   OptionInfo{"--json", kJson, false},   OptionInfo{"--days", kDays, true},
    OptionInfo{"--help", kHelp, false},   OptionInfo{"--all", kAll, false},
};

// The options each administration verb accepts.
unsigned options_of(Verb verb)
{
    switch (verb) {
    case Verb::List:
        return kDeny | kAllow | kMatch | kOrder | kDesc | kOffset | kLimit | kJson | kHelp;
    case Verb::Add:
        return kDeny | kAllow | kDays | kHelp;
    case Verb::Status:
    case Verb::Attempts:
        return kJson | kHelp;
    case Verb::Del:
        // --deny and --allow are accepted here so that check_combination can tie them to --all
        // with a message of its own, instead of "unknown option".
        return kAll | kDeny | kAllow | kHelp;
    case Verb::Reset:
    case Verb::CheckConfig:
    case Verb::Metrics:
        return kHelp;
    // The other verbs are handled in parse_command_line and take no options from this table.
    default:
        return 0;
    }
}

// A whole number 0..max written in decimal digits only: no sign, no blank,
// no base prefix.
bool parse_number(std::string_view text, int32_t max, int32_t &out)
{
    // 64 bits wide, so that a number too large for int32_t can be compared with max before it is
    // narrowed. On failure out keeps its old value.
    int64_t value = 0;
    if (!vexo::decimal_value(text, 10, value) || value > max)
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

// The largest number of days whose seconds still fit in an int32_t: 24855 * 86400 is 2147472000,
// while one day more gives 2147558400, above 2147483647.
constexpr int32_t kMaxDays = INT32_MAX / 86400;

// Holds a reference to the caller's string, so it must not outlive it. The call returns false in
// every case, which lets a parser step write "return fail(...)".
struct Failure {
    std::string &error;
    bool operator()(std::string text) const
    {
        error = std::move(text);
        return false;
    }
};

// The value of a numeric option into out, or the usage error naming the option.
bool number_option(const OptionInfo &o, std::string_view value, int32_t max, int32_t &out, const Failure &fail)
{
    // The limit is part of the message: "--days 24856" is refused with a text that ends in "from 0
    // to 24855".
    if (parse_number(value, max, out))
        return true;
    return fail(std::string(o.name) + ": '" + shown(value) + "' is no whole number from 0 to " + std::to_string(max));
}

// Stores one option that read_arguments has already matched, checked for repetition and paired
// with its value; value is empty for an option that takes none. Only --order and the numeric
// options can fail on their value.
bool apply_option(const OptionInfo &o, std::string_view value, CommandLine &line, const Failure &fail)
{
    switch (o.opt) {
    case kDeny:
        // This equals the default, so line.allow alone cannot tell whether --deny was given;
        // check_combination uses the seen bits for that.
        line.allow = false;
        return true;
    case kAllow:
        line.allow = true;
        return true;
    case kMatch:
        line.match = value.data(); // NUL-terminated: the rest of an argument
        return true;
    case kOrder:
        if (value == "address")
            line.order = Order::Address;
        else if (value == "recorded")
            line.order = Order::Recorded;
        else if (value == "expires")
            line.order = Order::Expires;
        else
            return fail("--order: '" + shown(value) + "' is none of address, recorded, expires");
        return true;
    case kDesc:
        line.descending = true;
        return true;
    case kOffset:
        return number_option(o, value, INT32_MAX, line.offset, fail);
    case kLimit:
        // An explicit 0 stays 0 and differs from the default -1, which stands for all rows.
        return number_option(o, value, INT32_MAX, line.limit, fail);
    case kJson:
        line.json = true;
        return true;
    case kDays:
        // 0 is a valid value here and stays distinct from the default -1, which means that the
        // option was not given.
        return number_option(o, value, kMaxDays, line.days, fail);
    case kAll:
        line.all = true;
        return true;
    // read_arguments returns as soon as it meets --help, so this case only completes the switch.
    case kHelp:
        return true;
    }
    return fail("unknown option " + std::string(o.name));
}

// The options and operands after an administration verb, in any order; seen
// receives the options given. --help makes the line the help verb.
bool read_arguments(std::span<char *const> args, CommandLine &line, const Failure &fail, unsigned &seen)
{
    const std::string verb(verb_name(line.verb));
    const unsigned accepted = options_of(line.verb);
    bool options_done = false;
    // Starts at 1 because args[0] is the verb itself.
    for (size_t i = 1; i < args.size(); i++) {
        const char *arg = args[i];
        std::string_view text(arg);
        // A lone "-" also goes down the option path and is refused as unknown. An operand that
        // begins with "-" must come after "--".
        if (options_done || !text.starts_with("-")) {
            line.operands.push_back(arg);
            continue;
        }
        if (text == "--") {
            options_done = true;
            continue;
        }
        // "--name=value" carries its value; otherwise a value is the next argument.
        size_t eq = text.starts_with("--") ? text.find('=') : std::string_view::npos;
        std::string_view name = text.substr(0, eq);
        const OptionInfo *option = nullptr;
        // The verb's own set counts as well as the name, so "add --json" is unknown although
        // --json exists for other verbs.
        for (const OptionInfo &o : kOptions)
            if (o.name == name && (accepted & o.opt) != 0)
                option = &o;
        if (option == nullptr) {
            // Only options this verb accepts are offered: "list --ofset" is one insertion away
            // from "--offset" and gets that hint.
            std::vector<std::string_view> names;
            for (const OptionInfo &o : kOptions)
                if ((accepted & o.opt) != 0)
                    names.push_back(o.name);
            const std::string_view meant = nearest_name(name, names, 2);
            return fail(verb + ": unknown option '" + shown(name) + "'" +
                        (meant.empty() ? "" : "; did you mean " + std::string(meant) + "?"));
        }
        // Help wins over whatever follows it, but an error earlier on the line has already been
        // returned. This test stands before the "=" check, so "--help=x" asks for help too.
        if (option->opt == kHelp) {
            // Drops the operands and options read so far, so that the help verb carries nothing
            // over from the abandoned command.
            line = CommandLine{};
            line.verb = Verb::Help;
            return true;
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            if (!option->takes_value)
                return fail(verb + ": " + std::string(name) + " takes no value");
            // The tail of the argument, so it still ends at the argument's NUL. apply_option
            // relies on that when it keeps value.data() for --match.
            value = text.substr(eq + 1);
        } else if (option->takes_value) {
            if (i + 1 >= args.size())
                return fail(verb + ": " + std::string(name) + " needs a value");
            // The next argument is taken whatever it looks like: "--match --json" searches for the
            // text "--json". The increment keeps the loop from reading it again as an option or
            // operand.
            value = args[++i];
        }
        // Tested before apply_option, so a repeat never overwrites the first value; even the same
        // value twice is an error.
        if ((seen & option->opt) != 0)
            return fail(verb + ": " + std::string(name) + " given twice");
        seen |= option->opt;
        if (!apply_option(*option, value, line, fail))
            return false;
    }
    return true;
}

// The operands and option combinations each administration verb takes.
bool check_combination(const CommandLine &line, unsigned seen, const Failure &fail)
{
    const std::string verb(verb_name(line.verb));
    // The two have different bits, so read_arguments lets both through, and line.allow would
    // simply hold whichever came last.
    if ((seen & kDeny) != 0 && (seen & kAllow) != 0)
        return fail(verb + ": --deny and --allow exclude each other");
    switch (line.verb) {
    case Verb::List:
        if (!line.operands.empty())
            return fail("list: takes no ADDRESS");
        return true;
    case Verb::Del:
        if (line.all) {
            // The list must be named outright. Without this, a bare "del --all" would leave
            // line.allow false and so mean the whole deny list.
            if ((seen & (kDeny | kAllow)) == 0)
                return fail("del: --all needs --deny or --allow");
            if (!line.operands.empty())
                return fail("del: --all takes no ADDRESS");
            return true;
        }
        if ((seen & (kDeny | kAllow)) != 0)
            return fail("del: --deny and --allow go with --all only");
        // del without --all needs the same as reset, at least one address; verb keeps the right
        // command name in the message.
        [[fallthrough]];
    case Verb::Reset:
        if (line.operands.empty())
            return fail(verb + ": at least one ADDRESS is needed");
        return true;
    case Verb::Add:
        if ((seen & (kDeny | kAllow)) == 0)
            return fail("add: --deny or --allow is needed");
        if (line.operands.empty())
            return fail("add: at least one ADDRESS is needed");
        return true;
    case Verb::Status:
    case Verb::Attempts:
        // No operand is fine here: the address is optional for both verbs.
        if (line.operands.size() > 1)
            return fail(verb + ": at most one ADDRESS");
        return true;
    case Verb::CheckConfig:
    case Verb::Metrics:
        if (!line.operands.empty())
            return fail(verb + ": takes no ADDRESS");
        return true;
    default:
        return fail("internal: no such administration verb");
    }
}

bool parse_admin(std::span<char *const> args, CommandLine &line, const Failure &fail)
{
    // Kept outside CommandLine because its defaults cannot show which options were really given.
    unsigned seen = 0;
    if (!read_arguments(args, line, fail, seen))
        return false;
    // Help must skip the check: it is no administration verb, so check_combination would answer
    // with its internal error.
    return line.verb == Verb::Help || check_combination(line, seen, fail);
}

} // namespace

// Measures every name and keeps the closest. Only a strictly smaller distance replaces the best so
// far, so on a tie the earlier name wins and the order of names matters.
std::string_view nearest_name(std::string_view text, std::span<const std::string_view> names, size_t max_edits)
{
    // Folds ASCII letters only, without regard to the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Edits between a and b: insertions, deletions, changes and swaps of
    // neighbours (optimal string alignment), over three rows.
    auto distance = [&](std::string_view a, std::string_view b) {
        // At step i, before holds the distances for the first i-2 characters of a, row those for
        // i-1, and now is being filled for i. The swap of neighbours is what needs the oldest row.
        std::vector<size_t> before(b.size() + 1), row(b.size() + 1), now(b.size() + 1);
        // From an empty prefix of a, the first j characters of b take j insertions.
        for (size_t j = 0; j <= b.size(); j++)
            row[j] = j;
        for (size_t i = 1; i <= a.size(); i++) {
            now[0] = i;
            for (size_t j = 1; j <= b.size(); j++) {
                const size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
                // In order: delete from a, insert from b, or keep or change the current character.
                now[j] = std::min({row[j] + 1, now[j - 1] + 1, row[j - 1] + change});
                // Two neighbours in reverse order cost one edit on top of the distance before
                // both. For "lsit" and "list", at i = 3 and j = 3, before[1] is 0, so the result
                // is 1 instead of 2.
                if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                    now[j] = std::min(now[j], before[j - 2] + 1);
            }
            // Moves each row back one step without copying. now receives the oldest row, whose
            // contents are overwritten in the next round.
            before.swap(row);
            row.swap(now);
        }
        // The swaps have put the last finished row here; for an empty a it is still the starting
        // row, which gives b.size().
        return row[b.size()];
    };
    std::string_view best;
    // One above the limit, so that the strict comparison below still admits a name exactly
    // max_edits away.
    size_t best_edits = max_edits + 1;
    // The work grows with the length of text, so a long argument gets no suggestion.
    if (text.size() > 64)
        return best;
    for (std::string_view name : names) {
        const size_t edits = distance(text, name);
        // This comparison does respect letter case: "LIST" is at distance 0 from "list" but not
        // equal to it, so it is still suggested.
        if (edits < best_edits && name != text) {
            best = name;
            best_edits = edits;
        }
    }
    return best;
}

bool find_verb(std::span<char *const> args, Verb &verb)
{
    // A caller may use this before parse_command_line has checked the arguments, so an empty
    // vector or a null first entry is handled here. verb is left alone when the result is false.
    if (args.empty() || args[0] == nullptr)
        return false;
    std::string_view first(args[0]);
    for (const VerbInfo &v : kVerbs) {
        if (v.name == first) {
            verb = v.verb;
            return true;
        }
    }
    return false;
}

std::string unknown_command(std::string_view text)
{
    // The commands a person types; the delegation options are the library's.
    std::vector<std::string_view> names;
    // Help has three rows, and only the plain word is offered. With "statsu", one swap leads to
    // "status".
    for (const VerbInfo &v : kVerbs)
        if (is_admin(v.verb) || v.name == "help")
            names.push_back(v.name);
    const std::string_view meant = nearest_name(text, names, 2);
    return "unknown command '" + shown(text) + "'" +
           (meant.empty() ? "" : "; did you mean '" + std::string(meant) + "'?");
}

bool is_admin(Verb verb)
{
    switch (verb) {
    case Verb::List:
    case Verb::Add:
    case Verb::Del:
    case Verb::Status:
    case Verb::Reset:
    case Verb::Attempts:
    case Verb::CheckConfig:
    case Verb::Metrics:
        return true;
    // A verb not listed above counts as open to everyone, so a new administration verb must be
    // added here, or parse_command_line will not send it to parse_admin and callers will not see
    // it as one.
    default:
        return false;
    }
}

bool parse_command_line(std::span<char *const> args, CommandLine &line, std::string &error)
{
    const Failure fail{error};
    // Clears what an earlier parse left behind. After a failure line may be partly filled, so it
    // should be used only when the result is true.
    line = CommandLine{};
    // Comes first because the later steps build string views from the arguments, which a null
    // pointer does not allow.
    for (char *arg : args)
        if (arg == nullptr)
            return fail("an argument is missing");
    if (!find_verb(args, line.verb)) {
        // Tested before args[0] is read for the other message.
        if (args.empty())
            return fail("no command given");
        return fail(unknown_command(args[0]));
    }
    // find_verb succeeded, so args has at least one element and the subtraction cannot wrap.
    const size_t operands = args.size() - 1;
    switch (line.verb) {
    case Verb::Attempt:
        if (operands < 1 || operands > 2)
            return fail("--attempt takes ADDRESS and an optional SERVICE");
        break;
    case Verb::Deny:
    case Verb::InWhiteList:
        if (operands != 1)
            return fail(std::string(verb_name(line.verb)) + " takes exactly one ADDRESS");
        break;
    case Verb::Help:
    case Verb::Version:
        // The message uses args[0] instead of verb_name, so it repeats the spelling typed, such as
        // "-h".
        if (operands != 0)
            return fail(std::string(args[0]) + " takes nothing more");
        return true;
    default:
        return parse_admin(args, line, fail);
    }
    // Copies the pointers, not the texts, and gives no meaning to a leading "-" or to "--".
    line.operands.assign(args.begin() + 1, args.end());
    return true;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, unlike std::isalnum, do not depend on the locale and accept any char value,
// negative ones included.
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether every part of text between two separators (an empty one too)
// passes fit.
template <typename Fit> bool all_parts(std::string_view text, char separator, Fit fit)
{
    // Stops at the first part that fails. "a//b" is tested as "a", "" and "b", and an empty text
    // as one empty part, so fit decides whether empty parts pass.
    for (;;) {
        const size_t end = text.find(separator);
        if (!fit(text.substr(0, end)))
            return false;
        if (end == std::string_view::npos)
            return true;
        text.remove_prefix(end + 1);
    }
}

// IPv6, possibly with a dotted IPv4 tail and a zone ("%eth0").
bool may_be_ipv6(std::string_view text)
{
    size_t zone = text.find('%');
    std::string_view address = text.substr(0, zone);
    if (address.size() < 2 || address.size() > 45)
        return false;
    // Only the characters are checked, not the grouping: "1:2" passes here, although it is no
    // complete address.
    for (char c : address)
        if (!is_hex(c) && c != ':' && c != '.')
            return false;
    if (zone == std::string_view::npos)
        return true;
    std::string_view id = text.substr(zone + 1);
    // A "%" with nothing after it is refused. A second "%" falls into id and fails the character
    // check below.
    if (id.empty() || id.size() > 15)
        return false;
    for (char c : id)
        if (!is_alnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// A host name (dotted IPv4 is one too): labels of 1 to 63 letters, digits
// and hyphens, no hyphen first or last, one trailing dot allowed.
bool may_be_host_name(std::string_view text)
{
    // back() needs a non-empty text, which may_name_a_host guarantees. The text "." becomes empty
    // here, hence the check below; "a.." keeps one dot and fails on its empty last label.
    if (text.back() == '.')
        text.remove_suffix(1);
    return !text.empty() && all_parts(text, '.', [](std::string_view label) {
        // The emptiness test must come first, because front() and back() are undefined on an empty
        // label.
        return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
               std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
    });
}

} // namespace

bool may_name_a_host(std::string_view text)
{
    if (text.empty() || text.size() > 253)
        return false;
    return text.find(':') != std::string_view::npos ? may_be_ipv6(text) : may_be_host_name(text);
}

std::string shown(std::string_view text)
{
    bool cut = false;
    // The flag, not the length of out, decides about the dots, since escaping can make a short
    // text longer.
    std::string out = vexo::escaped(text, 64, &cut);
    return cut ? out + "..." : out;
}

bool is_zone_name(std::string_view text)
{
    if (text.empty() || text.size() > 64)
        return false;
    return all_parts(text, '/', [](std::string_view part) {
        // Refusing an empty part rules out a leading or trailing "/" and "Europe//Berlin" alike.
        return !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), [](char c) {
                   return is_alnum(c) || c == '_' || c == '+' || c == '-';
               });
    });
}

// Written by hand, not built from the tables: a change to kVerbs, options_of or check_combination
// has to be repeated here.
std::string usage_text()
{
    return "usage: vexoautoblock list [--deny|--allow] [--match TEXT] [--order address|recorded|expires]\n"
           "                          [--desc] [--offset N] [--limit N] [--json]\n"
           "       vexoautoblock add --deny|--allow [--days N] ADDRESS[/PREFIX]...\n"
           "       vexoautoblock del ADDRESS[/PREFIX]...\n"
           "       vexoautoblock del --all --deny|--allow\n"
           "       vexoautoblock status [ADDRESS[/PREFIX]] [--json]\n"
           "       vexoautoblock attempts [ADDRESS] [--json]\n"
           "       vexoautoblock reset ADDRESS...\n"
           "       vexoautoblock check-config\n"
           "       vexoautoblock metrics\n"
           "       vexoautoblock --attempt ADDRESS [SERVICE]\n"
           "       vexoautoblock --deny ADDRESS\n"
           "       vexoautoblock --in-white-list ADDRESS\n"
           "       vexoautoblock --help | -h | help\n"
           "       vexoautoblock --version | -V\n";
}

// Starts with usage_text, so the synopsis has a single source; the descriptions and exit statuses
// below it must be kept in step with the commands by hand.
std::string help_text()
{
    return usage_text() +
           "\n"
           "Administration (real user root only):\n"
           "  list          entries of the deny list (or --allow: the allow list); --match TEXT with the\n"
           "                wildcards % and _, --order, --desc, --offset, --limit page through them\n"
           "  add           puts each ADDRESS on the deny or allow list, replacing an entry on the other;\n"
           "                --days N: expires after N days; --days 0, or no --days: never expires;\n"
           "                ADDRESS/PREFIX: a whole network\n"
           "  del           deletes each ADDRESS from whichever list holds it and clears its failed\n"
           "                attempts; --all --deny|--allow: every entry of that list\n"
           "  status        with ADDRESS: its list, recorded and expiry time; without: the settings,\n"
           "                whether enforcement is on (and why not), the database and the attempt file\n"
           "  attempts      live failed-attempt counts per address, highest first\n"
           "  reset         clears the failed attempts of each ADDRESS (host names are resolved)\n"
           "  check-config  exit 0 when enforcement is on with valid settings, else 1 and the reason\n"
           "                (2 when the database cannot be used)\n"
           "  metrics       OpenMetrics text for the node exporter's textfile collector: entries by\n"
           "                list and origin, live attempts, enforcement, blocks, database health and\n"
           "                the running daemons' --status counters\n"
           "  --json        (list, status, attempts) one JSON document instead of text\n"
           "Delegation (any user; the library runs these):\n"
           "  --attempt     reports one failed login: 0 taken, 1 the text resolves to no address\n"
           "  --deny        exit 1 when ADDRESS is denied, else 0\n"
           "  --in-white-list  exit 0 when ADDRESS is on the allow list, else 1\n"
           "Exit status of the administration commands: 0 done, 1 some addresses rejected (or\n"
           "check-config found a fault), 2 the operation failed (status, check-config: the database\n"
           "cannot be used), 64 usage, 77 not root.\n"
           "Times are local (TZ is honoured when it names a zone); --json gives epoch seconds and UTC.\n";
}

} // namespace vexotool
