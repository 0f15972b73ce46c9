// The privileged tool's argument parsing over arbitrary argument vectors (the
// input split at NUL bytes). Only the parser runs: it calls no library
// operation, so no text reaches a resolver or a file. Checked besides "no
// crash": an accepted command line is well formed (operands are arguments of
// the vector in their order, counts and numbers in range, options never taken
// for operands), a refusal comes with one short printable line, and the texts
// let through to the address lookup are made of address and host-name
// characters only.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "core/log_text.h"

namespace {

using namespace vexotool;

void check(bool ok)
{
    if (!ok)
        abort();
}

// One line of text: characters a log keeps (core/log_text.h) and our \xNN escapes.
bool printable_line(std::string_view text)
{
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\\') {
            if (text.size() - i < 4 || text[i + 1] != 'x' || kHex.find(text[i + 2]) == std::string_view::npos ||
                kHex.find(text[i + 3]) == std::string_view::npos)
                return false;
            i += 4;
            continue;
        }
        const size_t n = vexo::kept_character(text.substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool host_chars(std::string_view text)
{
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '-' || c == ':' || c == '%' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Index of the argument that p points into (at its start when exact), or -1.
int argument_of(const std::vector<char *> &args, const char *p, bool exact)
{
    for (size_t i = 0; i < args.size(); i++) {
        const char *a = args[i];
        if (exact ? p == a : (p >= a && p <= a + std::strlen(a)))
            return static_cast<int>(i);
    }
    return -1;
}

void check_accepted(const std::vector<char *> &args, const CommandLine &line)
{
    Verb first;
    check(find_verb(args, first));
    check(line.verb == first || line.verb == Verb::Help);
    check(line.offset >= 0 && line.limit >= -1 && line.days >= -1 && line.days <= INT32_MAX / 86400);

    const size_t n = line.operands.size();
    switch (line.verb) {
    case Verb::Attempt:
    case Verb::Deny:
    case Verb::InWhiteList:
        // Taken exactly as given, whatever they look like.
        check(n == args.size() - 1);
        check(n >= 1 && n <= (line.verb == Verb::Attempt ? 2u : 1u));
        for (size_t i = 0; i < n; i++)
            check(line.operands[i] == args[i + 1]);
        return;
    case Verb::Help:
    case Verb::Version:
        check(n == 0);
        return;
    case Verb::List:
    case Verb::CheckConfig:
    case Verb::Metrics:
        check(n == 0);
        break;
    case Verb::Status:
    case Verb::Attempts:
        check(n <= 1);
        break;
    case Verb::Del:
        check(line.all ? n == 0 : n >= 1);
        break;
    case Verb::Add:
    case Verb::Reset:
        check(n >= 1);
        break;
    }
    check(is_admin(line.verb));
    // Operands keep their order; one that looks like an option comes after "--".
    int last = 0;
    for (const char *op : line.operands) {
        int at = argument_of(args, op, true);
        check(at > last);
        if (op[0] == '-') {
            bool ended = false;
            for (int i = 1; i < at; i++)
                ended = ended || std::strcmp(args[static_cast<size_t>(i)], "--") == 0;
            check(ended);
        }
        last = at;
    }
    if (line.match != nullptr)
        check(argument_of(args, line.match, false) > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    // Arguments are the NUL-separated pieces; the vector ends where the input does.
    std::vector<std::string> texts(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0)
            texts.emplace_back();
        else
            texts.back() += static_cast<char>(data[i]);
    }
    if (size == 0)
        texts.clear();
    std::vector<char *> args;
    for (std::string &t : texts)
        args.push_back(t.data());

    CommandLine line;
    std::string error;
    if (parse_command_line(args, line, error)) {
        check(error.empty());
        check_accepted(args, line);
    } else {
        check(!error.empty() && error.size() < 400 && printable_line(error));
    }

    for (const std::string &t : texts) {
        if (may_name_a_host(t))
            check(!t.empty() && t.size() <= 253 && host_chars(t));
        std::string s = shown(t);
        check(printable_line(s) && s.size() <= 64 + 3);
    }
    return 0;
}
