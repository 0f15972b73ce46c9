// attempts [ADDRESS]: the live failed attempts per address, as the counting
// sees them (inside the window of the settings), highest count first.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "admin.h"
#include "admin_support.h"
#include "core/paths.h"
#include "platform/vexocore.h"

namespace vexotool {
namespace {

struct Collected {
    std::map<std::string, AttemptTally::Count> by_address;
    int64_t live = 0;
};

// Called by the walker for each live record inside the window. The file is
// everyone's to write, so the ip field may lack its NUL.
int collect(int /*fd*/, AutoBlockEntry *entry, void *arg)
{
    auto &collected = *static_cast<Collected *>(arg);
    const std::string text(entry->ip, strnlen(entry->ip, sizeof entry->ip));
    char present[46] = {};
    const std::string key =
        VEXOAutoBlockIPToPresentFormat(text.c_str(), present, sizeof present) == 0 ? std::string(present) : text;
    AttemptTally::Count &c = collected.by_address[key];
    c.address = key;
    c.count++;
    c.last = std::max(c.last, entry->time);
    collected.live++;
    return AUTOBLOCK_MMAP_CB_CONTINUE;
}

} // namespace

AttemptTally tally_attempts(const Settings &settings)
{
    AttemptTally tally;
    struct stat st;
    if (::lstat(VEXO_ATTEMPT_PATH, &st) != 0) {
        if (errno != ENOENT)
            tally.problem = std::string(VEXO_ATTEMPT_PATH) + ": " + std::strerror(errno);
        return tally;
    }
    tally.exists = true;
    if (!S_ISREG(st.st_mode)) {
        tally.problem = std::string(VEXO_ATTEMPT_PATH) + ": not a regular file";
        return tally;
    }
    tally.records = st.st_size / static_cast<off_t>(sizeof(AutoBlockEntry));
    if (st.st_size == 0)
        return tally;
    if (st.st_size > INT32_MAX) {
        tally.problem = std::string(VEXO_ATTEMPT_PATH) + ": larger than 2 GiB, damaged";
        return tally;
    }

    Collected collected;
    AutoBlockMmapParam param = {};
    param.prot = PROT_READ;
    param.mapFlags = MAP_SHARED;
    param.action = AUTOBLOCK_MMAP_CALLBACK;
    param.lockOperation = LOCK_SH | LOCK_NB;
    param.openFlags = O_RDONLY | O_NOFOLLOW;
    param.fileSize = static_cast<int32_t>(st.st_size);
    param.now = static_cast<int32_t>(::time(nullptr));
    // Unreadable settings count nothing as stale: the file is shown whole.
    param.windowSeconds =
        settings.readable ? static_cast<int32_t>(static_cast<uint32_t>(settings.conf.attemptMinutes) * 60U) : 0;
    param.path = VEXO_ATTEMPT_PATH;
    param.callback = collect;
    if (AutoBlockIMmapProcess(&param, -1, &collected) < 0) {
        tally.problem = failure_reason(VLIBCErrGet());
        return tally;
    }
    tally.live = collected.live;
    for (auto &[address, count] : collected.by_address)
        tally.counts.push_back(count);
    std::sort(tally.counts.begin(), tally.counts.end(), [](const auto &a, const auto &b) {
        if (a.count != b.count)
            return a.count > b.count;
        if (a.last != b.last)
            return a.last > b.last;
        return a.address < b.address;
    });
    return tally;
}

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
        auto found = std::find_if(tally.counts.begin(), tally.counts.end(),
                                  [&](const auto &c) { return c.address == wanted.present; });
        AttemptTally::Count only{wanted.present, 0, 0};
        if (found != tally.counts.end())
            only = *found;
        tally.counts = {only};
    }
    const int32_t window = settings.readable ? settings.conf.attemptMinutes : 0;

    if (line.json) {
        Json doc = {{"window_minutes", settings.readable ? Json(window) : Json(nullptr)},
                    {"attempts_to_block", settings.readable ? Json(settings.conf.attempts) : Json(nullptr)}};
        Json list = Json::array();
        for (const auto &c : tally.counts)
            list.push_back({{"address", c.address},
                            {"count", c.count},
                            {"last", c.last == 0 ? Json(nullptr) : Json(c.last)},
                            {"last_iso", c.last == 0 ? Json(nullptr) : iso_time(c.last)}});
        doc["addresses"] = std::move(list);
        out_json(doc);
        return kExitOk;
    }
    size_t width = std::string_view("ADDRESS").size();
    for (const auto &c : tally.counts)
        width = std::max(width, shown(c.address).size());
    std::string text;
    if (!tally.counts.empty()) {
        text += padded("ADDRESS", width) + "  FAILURES  LAST\n";
        for (const auto &c : tally.counts)
            text += padded(shown(c.address), width) + "  " + padded(std::to_string(c.count), 8) + "  " +
                    (c.last == 0 ? std::string("-") : local_time(c.last)) + "\n";
    }
    if (!one)
        text += std::to_string(tally.counts.size()) + " addresses with live failed attempts" +
                (!settings.readable ? std::string(" (settings unreadable: no window applied)")
                 : window == 0      ? std::string(" (a window of 0 minutes: none go stale)")
                                    : " in the last " + std::to_string(window) + " minutes") +
                "\n";
    out(text);
    return kExitOk;
}

} // namespace vexotool
