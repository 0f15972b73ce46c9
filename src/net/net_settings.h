// The network settings as the library uses them: the stand-in's values, or
// the defaults (each address by itself, no growth) when the settings file
// cannot be read.
#ifndef VEXO_NET_NET_SETTINGS_H
#define VEXO_NET_NET_SETTINGS_H

#include <sqlite3.h>

#include "db/net_store.h"
#include "platform/vexocore.h"

namespace vexo::net {

inline AutoBlockNetConf net_settings()
{
    AutoBlockNetConf conf = {128, 32, 1.0, 0};
    AutoBlockNetConf read = {};
    if (VEXOAutoBlockConfGetNet(&read) == 0)
        conf = read;
    return conf;
}

// Whether a live allow network covers an address in present form; a failed
// lookup answers no.
inline bool allowed_by_network(sqlite3 *db, const char *present)
{
    Bytes a{};
    Coverage c;
    return parse_address(present, &a) && net_coverage(db, a, &c) == 0 && c.allow;
}

} // namespace vexo::net

#endif
