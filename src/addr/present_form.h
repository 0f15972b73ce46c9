// The present form of an address inside the library, and the addresses that
// reports never count or block.
#ifndef VEXO_ADDR_PRESENT_FORM_H
#define VEXO_ADDR_PRESENT_FORM_H

#include <string_view>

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

// 127.0.0.1 and ::1, as present forms: the machine itself (a local proxy, the
// web UI) reports for many clients, and shutting it out would lock out all
// of them.
inline bool is_loopback(std::string_view present) { return present == "127.0.0.1" || present == "::1"; }

} // namespace vexo

#endif
