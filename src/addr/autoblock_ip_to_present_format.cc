// Present form: the address as inet_ntop prints it, an IPv4-mapped IPv6
// address reduced to its dotted IPv4 part, so that every written form of one
// address finds the same database row.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "vexoautoblock.h"

namespace {

// The caller's output buffer may hold no terminated text: show at most
// what lies inside it.
int shown_length(const char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return 0;
    const void *nul = std::memchr(buf, '\0', static_cast<size_t>(size));
    return nul != nullptr ? static_cast<int>(static_cast<const char *>(nul) - buf) : size;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPToPresentFormat(const char *szIP, char *szPresentIP, int size)
try {
    if (szIP == nullptr || szPresentIP == nullptr || size <= 45) {
        VEXO_LOG("%s:%d szIP=%s: szPresentIP=%.*s, size=%d", szIP != nullptr ? szIP : "(null)",
                 szPresentIP != nullptr ? shown_length(szPresentIP, size) : 6,
                 szPresentIP != nullptr ? szPresentIP : "(null)", size);
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int family = std::strchr(szIP, ':') != nullptr ? AF_INET6 : AF_INET;
    unsigned char addr[16] = {};
    if (inet_pton(family, szIP, addr) <= 0) {
        VEXO_SET_ERROR(ERR_BAD_ADDRESS);
        return -1;
    }
    char text[46] = {};
    if (inet_ntop(family, addr, text, sizeof text) == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_ADDRESS);
        return -1;
    }
    std::string_view printed(text);
    constexpr std::string_view mapped = "::ffff:";
    if (printed.starts_with(mapped) && BlVLIBIsIpAddr(text + mapped.size()) != 0)
        printed.remove_prefix(mapped.size());
    std::memcpy(szPresentIP, printed.data(), printed.size());
    szPresentIP[printed.size()] = '\0';
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
