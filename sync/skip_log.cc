/*
 * Holds each skip reason to one log line a second. A skip after a quiet second is written by note
 * at once; later ones are counted there until flush writes the count, so flush has to be called
 * regularly.
 */
#include "skip_log.h"

namespace vexosync {

std::string grouped(int64_t n)
{
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A space goes where a multiple of three digits is left: 36000 has 3 left at i = 2.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ' ';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

std::string printable(std::string_view text)
{
    std::string out(text.substr(0, 64));
    for (char &c : out)
        if (c < 0x21 || c > 0x7e)
            c = '?';
    return out;
}

void SkipLog::note(const char *why, std::string_view entry, int64_t revision, Clock::time_point now)
{
    auto it = reasons_.find(why);
    // A new reason starts as if logged two seconds ago, so its first skip passes the test below.
    if (it == reasons_.end())
        it = reasons_.emplace(why, Reason{now - std::chrono::seconds(2), now, 0, {}}).first;
    Reason &r = it->second;
    std::string what = printable(entry) + " at revision " + std::to_string(revision);
    // Once something is counted, only flush writes for this reason, else the count would be
    // overtaken.
    if (r.count == 0 && now - r.logged >= std::chrono::seconds(1)) {
        write_("skipped " + what + ": " + why);
        r.logged = now;
        return;
    }
    if (r.count++ == 0)
        r.since = now;
    r.last = std::move(what);
}

void SkipLog::flush(Clock::time_point now)
{
    for (auto &[why, r] : reasons_) {
        if (r.count == 0 || now - r.logged < std::chrono::seconds(1))
            continue;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r.since).count();
        write_("skipped " + grouped(r.count) + (r.count == 1 ? " entry" : " entries") + " in " +
               std::to_string(seconds < 1 ? 1 : seconds) + " s: " + why + " (last: " + r.last + ")");
        r.logged = now;
        r.count = 0;
        r.last.clear();
    }
}

} // namespace vexosync
