// Standard form: the 16 bytes of the address as IPv6, eight groups of four
// upper-case hex digits. Every standard form has the same width, so ordering
// them as text orders the addresses by value.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "core/boundary.h"
#include "core/error.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPToStandardFormat(const char *szIP, char *szStdIP, int size)
try {
    if (szIP == nullptr || szStdIP == nullptr || size <= 45) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // An IPv4 text is parsed as its mapped IPv6 address; a result longer
    // than 45 characters is cut to 45.
    char text[46] = {};
    std::snprintf(text, sizeof text, std::strchr(szIP, ':') == nullptr ? "::ffff:%s" : "%s", szIP);
    unsigned char addr[16] = {};
    if (inet_pton(AF_INET6, text, addr) <= 0) {
        VEXO_SET_ERROR(ERR_BAD_ADDRESS);
        return -1;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    char *out = szStdIP;
    for (int i = 0; i < 16; i++) {
        *out++ = hex[addr[i] >> 4];
        *out++ = hex[addr[i] & 0x0f];
        if (i % 2 == 1 && i != 15)
            *out++ = ':';
    }
    *out = '\0';
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
