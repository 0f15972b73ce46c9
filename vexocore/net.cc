// Address texts, lookup and host name.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error.h"

namespace {

// The numeric text of an IPv4 or IPv6 socket address into addr; false for
// any other family.
bool numeric_text(const struct addrinfo *ai, char (&addr)[INET6_ADDRSTRLEN])
{
    const void *src;
    if (ai->ai_family == AF_INET)
        src = &reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
        src = &reinterpret_cast<const struct sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
    else
        return false;
    return inet_ntop(ai->ai_family, src, addr, sizeof addr) != nullptr;
}

// The resolver's answers into out, each address once, at most max; how many.
int take_addresses(const struct addrinfo *res, ResolvedAddress *out, int max)
{
    int n = 0;
    for (const struct addrinfo *ai = res; ai != nullptr && n < max; ai = ai->ai_next) {
        char addr[INET6_ADDRSTRLEN] = "";
        if (!numeric_text(ai, addr))
            continue;
        bool seen = false;
        for (int i = 0; i < n && !seen; i++)
            seen = std::strcmp(out[i].addr, addr) == 0;
        if (seen)
            continue;
        std::memset(&out[n], 0, sizeof out[n]);
        std::snprintf(out[n].addr, sizeof out[n].addr, "%s", addr);
        out[n].family = ai->ai_family;
        n++;
    }
    return n;
}

} // namespace

extern "C" {

int BlVLIBIsIpAddr(const char *text)
{
    if (text == nullptr)
        return 0;
    unsigned char buf[16];
    return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

int VEXONetLookupIP(const char *text, ResolvedAddress *out, int max, int /*flags*/)
{
    if (text == nullptr || out == nullptr || max <= 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    unsigned char buf[16];
    // A numeric text is returned as itself: no resolver is asked.
    if (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1) {
        int family = std::strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
        std::memset(&out[0], 0, sizeof out[0]);
        inet_ntop(family, buf, out[0].addr, sizeof out[0].addr);
        out[0].family = family;
        return 1;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0 || res == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_ADDRESS);
        return -1;
    }
    const int n = take_addresses(res, out, max);
    freeaddrinfo(res);
    if (n == 0) {
        VEXO_SET_ERROR(ERR_BAD_ADDRESS);
        return -1;
    }
    return n;
}

int VEXOLnxGetHostname(char *buf)
{
    if (buf == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) < 0) {
        VEXO_SET_ERROR(ERR_HOSTNAME_FAILED);
        return -1;
    }
    // The caller's buffer is 64 bytes: a longer name is cut, always terminated.
    size_t n = strnlen(name, 63);
    std::memcpy(buf, name, n);
    buf[n] = '\0';
    return 0;
}

} // extern "C"
