#include "list/network_block.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "attempt/pending.h"
#include "attempt/record_file.h"
#include "attempt/reset.h"
#include "core/error.h"
#include "list/block.h"

namespace vexo {

namespace {

// The addresses of the network that have attempts as root sees them (file
// and pending store), the trigger's among them.
std::set<std::string> addresses_of(const net::NetworkMatch &match, const char *address)
{
    std::set<std::string> found{address};
    AutoBlockConf conf = {};
    int64_t window = VEXOAutoBlockConfGet(&conf) == 0 ? int64_t{conf.attemptMinutes} * 60 : 0;
    std::vector<AutoBlockEntry> all;
    attempts::list(all, std::time(nullptr), window);
    for (const AutoBlockEntry &e : all)
        if (match.matches(e))
            found.emplace(record_text(e));
    return found;
}

// The origin of a block that counting triggered.
EntryOrigin counted_origin(OriginKind kind, const char *service, int failures, bool privileged)
{
    EntryOrigin origin;
    origin.kind = kind;
    origin.privileged = privileged;
    if (service != nullptr)
        origin.service = service;
    origin.failures = failures;
    return origin;
}

} // namespace

void block_counted_address(const char *address, const char *service, int failures, bool privileged,
                           WaitBudget &budget, ErrorSite here)
{
    if (block_address(address, service, counted_origin(OriginKind::Automatic, service, failures, privileged)) < 0) {
        log_error("%s:%d VEXOAutoBlockIPAdd() failed!! szIP=[%s], vexoerr=[0x%04X]", here.file, here.line, address,
                  VLIBCErrGet());
        return;
    }
    if (reset_resolved(address, budget) < 0)
        log_error("%s:%d VEXOAutoBlockResetByIP() failed!! szIP=[%s], vexoerr=[0x%04X]", here.file, here.line,
                  address, VLIBCErrGet());
}

void block_counted_network(const net::NetworkMatch &match, const char *address, const char *service, int failures,
                           bool privileged, WaitBudget &budget)
{
    if (net::covers_loopback(match.network())) {
        block_counted_address(address, service, failures, privileged, budget, VEXO_HERE);
        return;
    }
    const std::set<std::string> counted = addresses_of(match, address);
    EntryOrigin origin = counted_origin(OriginKind::Network, service, failures, privileged);
    origin.prefix = match.network().written_prefix();
    origin.counted = static_cast<int64_t>(counted.size());
    // The block first, as for an address: a block that fails keeps the
    // attempts, so the next failure blocks.
    const std::string text = net::format_network(match.network());
    if (block_network(match.network(), address, service, origin) < 0) {
        VEXO_LOG("%s:%d VEXOAutoBlockIPAdd() failed!! szIP=[%s], vexoerr=[0x%04X]", text.c_str(), VLIBCErrGet());
        return;
    }
    // Attempts are kept per address: each address of the network is reset
    // as the reset of that address would be.
    for (const std::string &a : counted)
        if (reset_resolved(a.c_str(), budget) < 0)
            VEXO_LOG("%s:%d VEXOAutoBlockResetByIP() failed!! szIP=[%s], vexoerr=[0x%04X]", a.c_str(),
                     VLIBCErrGet());
}

} // namespace vexo
