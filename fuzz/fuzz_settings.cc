// The stand-in's settings parser over arbitrary file contents: it returns
// either all three values or a documented error, and never writes its output
// on failure.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "platform/vexocore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        mkdir(VEXO_ROOT_DIR, 0755);
        mkdir(VEXO_ROOT_DIR "/etc", 0755);
        return true;
    }();
    (void)ready;
    int fd = open(VEXO_CONF_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);

    AutoBlockConf conf = {-7, -7, -7};
    int rc = VEXOAutoBlockConfGet(&conf);
    if (rc == 0)
        return 0;
    if (rc != -1 || VLIBCErrGet() != ERR_BAD_PARAMETERS)
        abort();
    if (conf.attempts != -7 || conf.attemptMinutes != -7 || conf.expireDays != -7)
        abort();
    return 0;
}
