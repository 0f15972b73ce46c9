// The end of counting: the threshold was reached by one address, or by the
// addresses of one network together.
#ifndef VEXO_LIST_NETWORK_BLOCK_H
#define VEXO_LIST_NETWORK_BLOCK_H

#include "attempt/record_file.h"
#include "core/error.h"
#include "net/network_match.h"

namespace vexo {

// Blocks address (present form) with an automatic origin (the service, the
// failures counted, and whether the report that reached the threshold came
// from root itself: privileged), then clears its attempts. The block comes
// first: a block that fails keeps the attempts, so the next failure blocks.
// The reset waits at most what is left of the report's budget; one it could
// not finish is recorded in the pending store for the next report. Failures
// are logged with the file and line of here.
void block_counted_address(const char *address, const char *service, int failures, bool privileged,
                           WaitBudget &budget, ErrorSite here);

// Blocks the network for the configured days, then clears the attempts of
// its addresses. A network that would cover loopback is never blocked: the
// address alone is, as without counting by network. address is the present
// form that reached the threshold, failures the count of the network's
// attempts. The origin names the prefix and the addresses counted. Failures
// are logged like those of an address block.
void block_counted_network(const net::NetworkMatch &match, const char *address, const char *service, int failures,
                           bool privileged, WaitBudget &budget);

} // namespace vexo

#endif
