// The network settings as the library uses them: the stand-in's values, or
// the defaults (each address by itself, no growth) when the settings file
// cannot be read.
#ifndef VEXO_NET_NET_SETTINGS_H
#define VEXO_NET_NET_SETTINGS_H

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

} // namespace vexo::net

#endif
