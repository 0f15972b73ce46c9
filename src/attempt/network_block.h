// The end of counting by network: the threshold was reached by the addresses
// of one network together.
#ifndef VEXO_ATTEMPT_NETWORK_BLOCK_H
#define VEXO_ATTEMPT_NETWORK_BLOCK_H

#include "net/network_match.h"

namespace vexo {

// Blocks the network for the configured days, then clears the attempts of
// its addresses. A network that would cover loopback is never blocked: the
// address alone is, as without counting by network. address is the present
// form that reached the threshold. Failures are logged like those of an
// address block.
void block_counted_network(const net::NetworkMatch &match, const char *address, const char *service);

} // namespace vexo

#endif
