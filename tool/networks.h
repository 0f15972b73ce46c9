// Network operands (ADDRESS/PREFIX) of the administration commands: their
// check with the reason of a rejection, their place in list and status, and
// the repeat-offender count of an entry.
#ifndef VEXOTOOL_NETWORKS_H
#define VEXOTOOL_NETWORKS_H

#include <string>
#include <string_view>

#include "admin_support.h"
#include "command_line.h"

namespace vexotool {

bool is_network_operand(std::string_view text);

// The network in its normal form ("10.0.0.0/8"), or false with the reason
// on stderr: no numeric address, a zone, a prefix out of range, host bits
// set, a mapped network below /96, and for a deny entry a network that
// covers loopback.
bool check_network(std::string_view verb, const char *text, bool deny, std::string &normal);

// The address of a host network (IPv4 /32, IPv6 /128: one address), which
// status answers as the address itself; false for any other text.
bool host_network_address(const char *text, std::string &address);

// Which list holds the network's entry now (status allow, deny or none), or -1.
int network_list_of(const std::string &network);

// list: the networks of the same list, paged on their own by --offset and
// --limit (--match: a substring of the network text). Appends to text, or
// sets doc["networks"].
int list_networks(const CommandLine &line, std::string *text, Json *doc);

// Every network of one list in its normal form (del --all); false on failure.
bool all_networks(bool allow, std::vector<std::string> &networks);

// status NETWORK.
int run_network_status(const CommandLine &line);

// status ADDRESS, the part networks add: the network entry that covers it,
// which entry decides and how often it was blocked in the last 30 days.
struct Coverage {
    int status = AUTOBLOCK_STATUS_NONE; // of the deciding network entry
    std::string network;                // "" when none covers the address
    int32_t recorded = 0, expires = 0;
};
bool network_coverage(const char *present, Coverage &coverage);
// Blocks of an entry (address present form or network) in the last 30 days.
int recent_blocks(const std::string &entry);

} // namespace vexotool

#endif
