// The login uid of this process: the user who logged in to the session it
// runs in, kept by the kernel across su and sudo, so a change made by root on
// behalf of an administrator names the administrator.
#ifndef VEXO_CORE_LOGIN_UID_H
#define VEXO_CORE_LOGIN_UID_H

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "core/decimal.h"
#include "core/guards.h"
#include "core/key_value.h"

namespace vexo {

// Nothing when it is unset: no audit support, a process started outside any
// login (a daemon, a boot script), or the kernel's (uid_t)-1.
inline std::optional<int64_t> login_uid() noexcept
{
    const UniqueFd fd(::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    char buf[16] = {};
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    const std::string_view text = trim(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    int64_t uid = 0;
    constexpr int64_t kUnset = 4294967295;
    if (!decimal_value(text, 10, uid) || uid >= kUnset)
        return std::nullopt;
    return uid;
}

} // namespace vexo

#endif
