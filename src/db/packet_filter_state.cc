// The packet filter daemon's state file (calls/packet_filter.h).
#include "calls/packet_filter.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

#include "core/file_io.h"
#include "core/guards.h"
#include "core/key_value.h"
#include "core/paths.h"
#include "calls/coverage.h"
#include "calls/sqlite.h"

namespace vexo {

namespace {

// The numbers of the file, by key.
struct Number {
    const char *key;
    int64_t PacketFilterState::*field;
};
// Both the writer and the reader walk this table, so a 64-bit field added here is saved and loaded
// alike. The generation stays out because it is read back through a cast to int.
constexpr Number kNumbers[] = {
    {"cursor", &PacketFilterState::cursor},         {"last_sync", &PacketFilterState::lastSync},
    {"last_load", &PacketFilterState::lastLoad},    {"loads", &PacketFilterState::loads},
    {"ipv4", &PacketFilterState::ipv4},             {"ipv6", &PacketFilterState::ipv6},
    {"next_recompute", &PacketFilterState::nextRecompute},
    {"last_error_time", &PacketFilterState::lastErrorTime},
};

// A text value as one line: quotes and line breaks would end it early.
std::string one_line(std::string_view text)
{
    std::string out;
    // The replacement is one way: a"b is stored as a'b and reads back so.
    for (char c : text)
        out += c == '"' || c == '\n' || c == '\r' ? '\'' : c;
    return out;
}

} // namespace

// Writes a full copy beside the state file and renames it over the old one, so a reader opens
// either the old state or the new, not half of one. When the open or the write fails, the old file
// stays as it was.
bool write_packet_filter_state(const PacketFilterState &s)
{
    std::string text = "table=\"" + one_line(s.table) + "\"\ngeneration=\"" + std::to_string(s.generation) + "\"\n";
    for (const Number &n : kNumbers)
        text += std::string(n.key) + "=\"" + std::to_string(s.*n.field) + "\"\n";
    text += "last_error=\"" + one_line(s.lastError) + "\"\n";
    const std::string tmp = std::string(VEXO_NFT_STATE_PATH) + ".new";
    {
        // O_TRUNC drops what an interrupted write may have left under this name.
        const UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 || !write_all(fd.get(), text.data(), text.size()))
            return false;
    }
    return std::rename(tmp.c_str(), VEXO_NFT_STATE_PATH) == 0;
}

bool read_packet_filter_state(PacketFilterState &s)
{
    const UniqueFd fd(::open(VEXO_NFT_STATE_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0 || !read_to_end(fd.get(), text, 1u << 16))
        return false;
    // Filled apart from s, which stays untouched when the file cannot be read; a key absent from
    // the file keeps its default.
    PacketFilterState read;
    each_setting(text, [&](std::string_view key, std::string_view value) {
        value = strip_quotes(value);
        if (key == "table")
            read.table = std::string(value);
        else if (key == "last_error")
            read.lastError = std::string(value);
        int64_t n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
        // The whole value must be a decimal number in range: "12x", an empty value or an overflow
        // is passed over, and the field keeps its default.
        if (ec != std::errc() || p != value.data() + value.size())
            return true;
        if (key == "generation")
            read.generation = static_cast<int>(n);
        for (const Number &f : kNumbers)
            if (key == f.key)
                read.*f.field = n;
        return true;
    });
    s = std::move(read);
    return true;
}

bool packet_filter_running()
{
    const UniqueFd fd(::open(VEXO_NFT_LOCK_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A shared lock is refused only while another descriptor holds the exclusive one, so
    // simultaneous callers do not take each other for the daemon.
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
}

int64_t change_log_last_id()
{
    Connection db;
    // Tells a database that is not there (0, no changes) from one that is there but does not open
    // (-1).
    if (open_connection(VEXO_DB_PATH, SQLITE_OPEN_READONLY, 3000, db) != SQLITE_OK)
        return ::access(VEXO_DB_PATH, F_OK) == 0 ? -1 : 0;
    return cover::last_change_id(db.get()).value_or(-1);
}

} // namespace vexo
