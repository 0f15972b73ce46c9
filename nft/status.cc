/*
 * Builds the JSON document of the daemon's status from its saved state and two flags the caller
 * works out. Texts that are empty become null.
 */
#include "status.h"

#include "ruleset.h"

namespace vexonft {

using nlohmann::json;

json status_json(const Status &s, bool running, bool current)
{
    json sets = json::object();
    // A negative generation means no sets are in use, as after a stop that removed the table, and
    // leaves "sets" an empty object.
    if (s.generation >= 0)
        sets = {{set_name(true, s.generation), s.ipv4}, {set_name(false, s.generation), s.ipv6}};
    return {{"running", running},
            {"current", current},
            {"table", s.table.empty() ? json(nullptr) : json("inet " + s.table)},
            {"sets", sets},
            {"cursor", s.cursor},
            {"last_sync", s.lastSync},
            {"last_load", s.lastLoad},
            {"loads", s.loads},
            {"next_recompute", s.nextRecompute},
            {"last_error", s.lastError.empty() ? json(nullptr) : json(s.lastError)},
            {"last_error_time", s.lastErrorTime}};
}

} // namespace vexonft
