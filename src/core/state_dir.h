// The root-only state directory of the daemons (${VEXO_ROOT}/var/lib/vexo),
// made as the pending store of the attempt files is: var and lib (0755)
// must be root's and writable by nobody else, vexo root's 0700; each is
// created when missing, never followed as a link.
#ifndef VEXO_CORE_STATE_DIR_H
#define VEXO_CORE_STATE_DIR_H

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vexo {

// Empty when dir is fit, else why not.
inline std::string make_state_dir(const std::string &dir)
{
    std::string lib = dir.substr(0, dir.rfind('/'));
    std::string var = lib.substr(0, lib.rfind('/'));
    const std::string parts[] = {var, lib, dir};
    for (const std::string &part : parts) {
        bool last = &part == &parts[2];
        if (::mkdir(part.c_str(), last ? 0700 : 0755) == 0) {
            if (::chown(part.c_str(), 0, 0) != 0)
                return "cannot give " + part + " to root: " + std::strerror(errno);
        } else if (errno != EEXIST)
            return "cannot create " + part + ": " + std::strerror(errno);
        struct stat st{};
        if (::lstat(part.c_str(), &st) != 0)
            return part + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (last ? (st.st_mode & 07777) != 0700 : (st.st_mode & 022) != 0))
            return part + (last ? ": refused, not a directory of root's with mode 0700"
                                : ": refused, not a directory of root's that only root may write");
    }
    return {};
}

} // namespace vexo

#endif
