// Reading the platform's three settings where an operation cannot go on
// without them: a failure is logged with the operation's file and line (the
// platform has recorded why in the error slot).
#ifndef VEXO_CORE_SETTINGS_H
#define VEXO_CORE_SETTINGS_H

#include "core/error.h"
#include "core/paths.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

inline bool read_conf(AutoBlockConf &conf, const char *file, int line)
{
    if (VEXOAutoBlockConfGet(&conf) == 0)
        return true;
    log_error("%s:%d Fail to get original auto block configuration from %s, vexoerr=[0x%04X]", file, line,
              VEXO_CONF_PATH, VLIBCErrGet());
    return false;
}

} // namespace vexo

#define VEXO_READ_CONF(conf) ::vexo::read_conf((conf), __FILE_NAME__, __LINE__)

#endif
