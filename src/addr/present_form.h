// The present form of an address inside the library, and the addresses that
// reports never count or block.
#ifndef VEXO_ADDR_PRESENT_FORM_H
#define VEXO_ADDR_PRESENT_FORM_H

#include <arpa/inet.h>

#include "vexoautoblock.h"

namespace vexo {

// The present form of a numeric address text; not ok for anything else (the
// error slot says why). Every written form of one address (::ffff:10.0.0.5,
// 10.0.0.5; 2001:DB8::1, 2001:db8:0::1) has the same present form, so a
// client is counted and cleared as one however a service writes it.
struct PresentForm {
    explicit PresentForm(const char *text) noexcept
        : ok(text != nullptr && VEXOAutoBlockIPToPresentFormat(text, form, sizeof form) == 0)
    {
    }
    char form[46] = {};
    bool ok;
};

// The machine itself: 127.0.0.0/8 and ::1, given in present form (so
// ::ffff:127.0.0.1 is 127.0.0.1 by now). A local proxy or the web UI reports
// for many clients, and shutting it out would lock out all of them.
inline bool is_loopback(const char *present)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, present, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, present, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace vexo

#endif
