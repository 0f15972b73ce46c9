#include "status.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/file_io.h"
#include "core/guards.h"
#include "core/paths.h"
#include "ruleset.h"

namespace vexonft {

using nlohmann::json;

json Status::to_json() const
{
    json sets = json::object();
    if (generation >= 0)
        sets = {{set_name(true, generation), ipv4}, {set_name(false, generation), ipv6}};
    return {{"table", "inet " + table},
            {"sets", sets},
            {"cursor", cursor},
            {"last_sync", lastSync},
            {"last_load", lastLoad},
            {"loads", loads},
            {"next_recompute", nextRecompute},
            {"last_error", lastError.empty() ? json(nullptr) : json(lastError)},
            {"last_error_time", lastErrorTime}};
}

bool write_status(const Status &s)
{
    const std::string tmp = std::string(VEXO_NFT_STATE_PATH) + ".new";
    const std::string text = s.to_json().dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    {
        const vexo::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 || !vexo::write_all(fd.get(), text.data(), text.size()))
            return false;
    }
    return std::rename(tmp.c_str(), VEXO_NFT_STATE_PATH) == 0;
}

bool read_status(Status *s)
{
    const vexo::UniqueFd fd(::open(VEXO_NFT_STATE_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0 || !vexo::read_to_end(fd.get(), text, 1u << 20))
        return false;
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object())
        return false;
    std::string table = j.value("table", "");
    s->table = table.starts_with("inet ") ? table.substr(5) : table;
    s->cursor = j.value("cursor", int64_t{0});
    s->lastSync = j.value("last_sync", int64_t{0});
    s->lastLoad = j.value("last_load", int64_t{0});
    s->loads = j.value("loads", int64_t{0});
    s->nextRecompute = j.value("next_recompute", int64_t{0});
    s->lastErrorTime = j.value("last_error_time", int64_t{0});
    if (j.contains("last_error") && j["last_error"].is_string())
        s->lastError = j["last_error"].get<std::string>();
    s->generation = -1;
    if (j.contains("sets") && j["sets"].is_object())
        for (const auto &[name, count] : j["sets"].items()) {
            if (!count.is_number_integer() || name.size() < 7)
                continue;
            s->generation = name.back() - '0';
            (name.starts_with("deny4_") ? s->ipv4 : s->ipv6) = count.get<int64_t>();
        }
    return true;
}

bool daemon_running()
{
    const vexo::UniqueFd fd(::open(VEXO_NFT_LOCK_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0;
}

} // namespace vexonft
