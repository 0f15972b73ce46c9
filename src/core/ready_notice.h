// Tells systemd (Type=notify) or a test harness that a daemon is ready: one
// READY=1 datagram to $NOTIFY_SOCKET ('@' for the abstract namespace).
#ifndef VEXO_CORE_READY_NOTICE_H
#define VEXO_CORE_READY_NOTICE_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "core/guards.h"

namespace vexo {

inline void notify_ready()
{
    const char *where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || where[0] == '\0' || std::strlen(where) >= sizeof(sockaddr_un::sun_path))
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, where);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(where));
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return;
    (void)::sendto(fd.get(), "READY=1", 7, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), len);
}

} // namespace vexo

#endif
