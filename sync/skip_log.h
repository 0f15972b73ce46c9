// Entries of the store that are not fit to apply, logged at most once a
// second per reason: the first of a quiet second by itself, the ones after
// it as a count with the last of them ("skipped 36 000 entries in 10 s: not
// an address (last: ...)"), so a flood of junk keys costs a line a second.
#ifndef VEXO_SYNC_SKIP_LOG_H
#define VEXO_SYNC_SKIP_LOG_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vexosync {

class SkipLog {
public:
    using Clock = std::chrono::steady_clock;
    explicit SkipLog(std::function<void(const std::string &)> write) : write_(std::move(write)) {}
    void note(const char *why, std::string_view entry, int64_t revision, Clock::time_point now = Clock::now());
    // Writes the counts whose second is over.
    void flush(Clock::time_point now = Clock::now());

private:
    struct Reason {
        Clock::time_point logged{}; // the last line written
        Clock::time_point since{};  // the first of the skips counted since
        int64_t count = 0;
        std::string last;
    };
    std::function<void(const std::string &)> write_;
    std::map<std::string, Reason, std::less<>> reasons_;
};

// "36 000": thousands apart, as the log shows counts.
std::string grouped(int64_t n);

// text as one log word: at most 64 bytes, anything but printable ASCII as '?'.
std::string printable(std::string_view text);

} // namespace vexosync

#endif
