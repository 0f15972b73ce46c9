// The daemons' signals as events (no handlers): SIGTERM and SIGINT blocked
// and read from a signalfd in the daemon's poll; SIGPIPE ignored, so a
// closed peer is an error return, never a death.
#ifndef VEXO_CORE_STOP_SIGNALS_H
#define VEXO_CORE_STOP_SIGNALS_H

#include <csignal>
#include <sys/signalfd.h>

#include "core/guards.h"

namespace vexo {

// The descriptor to poll for a stop; -1 (errno set) when it cannot be made.
inline UniqueFd stop_signals()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return UniqueFd(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
}

} // namespace vexo

#endif
