// attempts [ADDRESS]: the live failed attempts per address, as the counting
// sees them (inside the window of the settings, the file's records and
// root's pending ones), highest count first.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "admin.h"
#include "admin_support.h"
#include "calls/attempts.h"
#include "core/paths.h"
#include "platform/vexocore.h"

namespace vexotool {

// Sums up the records that vexo::attempts::list returns into one Count per address, through a map
// keyed by address text, then copies them out and sorts them. A failure ends up in problem, not in
// an early return, so run_attempts has to test that field before it prints.
AttemptTally tally_attempts(const Settings &settings)
{
    AttemptTally tally;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path sets exists but fails the
    // regular file test and leaves records at 0.
    if (::lstat(VEXO_ATTEMPT_PATH, &st) == 0) {
        tally.exists = true;
        // Whole records only: with 44-byte entries, a file of 100 bytes counts as 2.
        if (S_ISREG(st.st_mode))
            tally.records = st.st_size / static_cast<off_t>(sizeof(AutoBlockEntry));
    } else if (errno != ENOENT) {
        tally.problem = std::string(VEXO_ATTEMPT_PATH) + ": " + std::strerror(errno);
    }
    vexo::attempts::pending_count(&tally.pending);

    // Read without the file's lock, so a local user who holds it cannot
    // stall the administrator. Unreadable settings apply no window.
    const int64_t now = ::time(nullptr);
    // Widened before the multiplication, since a large minute setting times 60 would overflow 32
    // bits; 5 minutes give 300 seconds.
    const int64_t window = settings.readable ? int64_t{settings.conf.attemptMinutes} * 60 : INT32_MAX;
    std::vector<AutoBlockEntry> live;
    // An error already noted from lstat is kept, because its errno text says more than the reasons
    // below.
    if (!vexo::attempts::list(live, now, window) && tally.problem.empty()) {
        const std::string why = !S_ISREG(st.st_mode) ? "not a regular file" : "cannot be read";
        tally.problem = std::string(VEXO_ATTEMPT_PATH) + ": " + why;
    }
    std::map<std::string, AttemptTally::Count> by_address;
    for (const AutoBlockEntry &e : live) {
        // The file is everyone's to write, so the ip field may lack its NUL.
        const std::string text(vexo::record_text(e));
        char present[46] = {};
        // Grouping by present form lets different spellings of one address share a count. Text
        // that does not convert becomes its own key, so its record still counts.
        const std::string key =
            VEXOAutoBlockIPToPresentFormat(text.c_str(), present, sizeof present) == 0 ? std::string(present) : text;
        AttemptTally::Count &c = by_address[key];
        c.address = key;
        c.count++;
        c.last = std::max(c.last, e.time);
    }
    tally.live = static_cast<int64_t>(live.size());
    for (auto &[address, count] : by_address)
        tally.counts.push_back(count);
    // Addresses are unique map keys, so the last comparison leaves no ties and the order is
    // repeatable. Counts of 3 (last 100), 3 (last 200) and 5 (last 50) come out as 5, 3 (200), 3
    // (100).
    std::sort(tally.counts.begin(), tally.counts.end(), [](const auto &a, const auto &b) {
        if (a.count != b.count)
            return a.count > b.count;
        if (a.last != b.last)
            return a.last > b.last;
        return a.address < b.address;
    });
    return tally;
}

namespace {

void print_json(const AttemptTally &tally, const Settings &settings)
{
    // Unreadable settings give null here, so a reader can tell them from a configured 0.
    Json doc = {{"window_minutes", settings.readable ? Json(settings.conf.attemptMinutes) : Json(nullptr)},
                {"attempts_to_block", settings.readable ? Json(settings.conf.attempts) : Json(nullptr)}};
    Json list = Json::array();
    for (const auto &c : tally.counts)
        list.push_back({{"address", c.address},
                        {"count", c.count},
                        {"last", c.last == 0 ? Json(nullptr) : Json(c.last)},
                        {"last_iso", c.last == 0 ? Json(nullptr) : iso_time(c.last)}});
    doc["addresses"] = std::move(list);
    out_json(doc);
}

// A table of the counts; for all addresses, a closing line with how many
// and over which window.
void print_text(const AttemptTally &tally, const Settings &settings, bool one)
{
    std::vector<std::vector<std::string>> cells;
    // The address may be raw text from the file, hence shown() before it reaches the terminal.
    for (const auto &c : tally.counts)
        cells.push_back({shown(c.address), std::to_string(c.count), c.last == 0 ? std::string("-") : local_time(c.last)});
    std::string text;
    if (!cells.empty())
        text += table_text({"ADDRESS", "FAILURES", "LAST"}, cells);
    // 0 also stands in for unreadable settings, so the closing line tests readable before it tests
    // for a window of 0.
    const int32_t window = settings.readable ? settings.conf.attemptMinutes : 0;
    if (!one)
        text += count_of(static_cast<int64_t>(tally.counts.size()), "address", "addresses") +
                " with live failed attempts" +
                (!settings.readable ? std::string(" (settings unreadable: no window applied)")
                 : window == 0      ? std::string(" (a window of 0 minutes keeps none)")
                                    : " in the last " + count_of(window, "minute", "minutes")) +
                "\n";
    out(text);
}

} // namespace

int run_attempts(const CommandLine &line)
{
    Address wanted;
    const bool one = !line.operands.empty();
    if (one && !parse_address("attempts", line.operands[0], wanted))
        return kExitRejected;
    const Settings settings = read_settings();
    AttemptTally tally = tally_attempts(settings);
    if (!tally.problem.empty()) {
        complain("attempts", tally.problem);
        return kExitFailed;
    }
    if (one) {
        // Both sides are in present form, so the operand matches however it was typed.
        auto found = std::find_if(tally.counts.begin(), tally.counts.end(),
                                  [&](const auto &c) { return c.address == wanted.present; });
        // An address with no live attempts is still reported, with count 0 and no last time, and
        // the command succeeds.
        AttemptTally::Count only{wanted.present, 0, 0};
        if (found != tally.counts.end())
            only = *found;
        tally.counts = {only};
    }
    if (line.json)
        print_json(tally, settings);
    else
        print_text(tally, settings, one);
    return kExitOk;
}

} // namespace vexotool
