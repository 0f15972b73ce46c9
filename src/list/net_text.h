// The network argument of the exported network operations.
#ifndef VEXO_LIST_NET_TEXT_H
#define VEXO_LIST_NET_TEXT_H

#include "core/error.h"
#include "net/cidr.h"

namespace vexo::net {

// Parses an "ADDRESS/PREFIX" argument; false with ERR_BAD_PARAMETERS (NULL)
// or ERR_BAD_ADDRESS (not a network) recorded with the caller's file.
inline bool network_argument(const char *text, Network *out, const char *file, int line)
{
    if (text == nullptr) {
        VLIBCErrSetEx(ERR_BAD_PARAMETERS, file, line);
        return false;
    }
    if (parse_cidr(text, out) != CidrError::None) {
        VLIBCErrSetEx(ERR_BAD_ADDRESS, file, line);
        return false;
    }
    return true;
}

} // namespace vexo::net

#define VEXO_NETWORK_ARGUMENT(text, out) ::vexo::net::network_argument((text), (out), __FILE_NAME__, __LINE__)

#endif
