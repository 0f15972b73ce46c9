// The daemon's table as nftables commands. The daemon owns one table of
// the inet family and nothing else: two sets per generation (deny4_N,
// deny6_N), and the chains input and forward that look the source up in the
// sets of the current generation.
//
// The sets are concatenations of the source address with the protocol
// (every element carries ". 0-255"), which makes them sets the kernel keeps
// by ranges of several fields: libnftables then adds an element without
// reading the set's elements back first, as it does for a plain interval
// set before each command, so an add costs the same at any set size.
#ifndef VEXO_NFT_RULESET_H
#define VEXO_NFT_RULESET_H

#include <string>
#include <vector>

#include "settings.h"

namespace vexonft {

std::string set_name(bool ipv4, int generation);

// Makes the table if it is not there, and the two empty sets of a
// generation (emptied if a former run left them).
std::string new_sets(const Settings &s, int generation);

// One command adding or deleting element texts (element_text) in a set.
std::string element_command(const Settings &s, int generation, bool ipv4, bool add,
                            const std::vector<std::string> &texts);

// One transaction's worth: the chains made anew (whatever a former run left,
// with other settings too) over the sets of generation, and the sets of
// the other generation removed.
std::string swap_in(const Settings &s, int generation);

// Removes the table, whatever it holds.
std::string remove_table(const Settings &s);

} // namespace vexonft

#endif
