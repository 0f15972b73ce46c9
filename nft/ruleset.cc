/*
 * Builds the nftables command text for the deny sets and the chains that look them up; it runs
 * nothing itself. Sets carry a generation number, 0 or 1, so a new pair can be filled beside the
 * one in use. The order is new_sets(), then element_command() to fill them, then swap_in(), which
 * points the chains at the new pair and deletes the other.
 */
#include "ruleset.h"

namespace vexonft {
namespace {

std::string table_of(const Settings &s) { return "inet " + s.table; }

// Makes a chain or a set exist, then removes it: the same text works
// whether a former run left it or not.
std::string gone(const std::string &kind, const std::string &object, const std::string &declaration)
{
    // Adding something that exists changes nothing, while deleting something absent fails the
    // transaction, so the add makes the delete valid either way. A chain is flushed first to drop
    // its rules, and with them their references to sets.
    std::string t = "add " + kind + " " + object + declaration + "\n";
    if (kind == "chain")
        t += "flush chain " + object + "\n";
    return t + "delete " + kind + " " + object + "\n";
}

std::string set_declaration(bool ipv4)
{
    // The key is an address and a protocol, matching the lookups in chain(). The interval flag
    // permits ranges, and timeout permits an expiry per element.
    return std::string(" { type ") + (ipv4 ? "ipv4_addr" : "ipv6_addr") +
           " . inet_proto; flags interval,timeout; }";
}

// The verdict statements for a lookup: with ports, one rule per protocol.
std::vector<std::string> verdicts(const Settings &s)
{
    std::vector<std::string> out;
    // The reset rule matches TCP alone, so it must precede the general reject, which takes what is
    // left. icmpx suits both families of an inet table.
    if (s.ports.empty()) {
        if (s.reject)
            out.push_back("meta l4proto tcp reject with tcp reset");
        out.push_back(s.reject ? "reject with icmpx type admin-prohibited" : "drop");
        return out;
    }
    for (const PortGroup &g : s.ports) {
        std::string list;
        for (const std::string &p : g.ports)
            list += (list.empty() ? "" : ", ") + p;
        // Ports 22 and 80 of tcp give "tcp dport { 22, 80 } drop". Other ports match no rule and
        // fall to the chain's accept policy.
        const std::string match = g.protocol + " dport { " + list + " } ";
        if (!s.reject)
            out.push_back(match + "drop");
        else if (g.protocol == "tcp")
            out.push_back(match + "reject with tcp reset");
        else
            out.push_back(match + "reject with icmpx type admin-prohibited");
    }
    return out;
}

std::string chain(const Settings &s, const std::string &name, int generation)
{
    const std::string object = table_of(s) + " " + name;
    // Rebuilding the chain instead of adding to it discards old rules and applies the current
    // priority.
    std::string t = gone("chain", object, "") + "add chain " + object + " { type filter hook " + name +
                    " priority " + std::to_string(s.priority) + "; policy accept; }\n";
    // The machine's own traffic passes whatever the sets hold.
    for (const char *rule : {"iif \"lo\" return", "ip saddr 127.0.0.0/8 return", "ip6 saddr ::1 return"})
        t += "add rule " + object + " " + rule + "\n";
    for (const std::string &v : verdicts(s)) {
        t += "add rule " + object + " ip saddr . ip protocol @" + set_name(true, generation) + " " + v + "\n";
        t += "add rule " + object + " ip6 saddr . ip6 nexthdr @" + set_name(false, generation) + " " + v + "\n";
    }
    return t;
}

} // namespace

std::string set_name(bool ipv4, int generation)
{
    return std::string(ipv4 ? "deny4_" : "deny6_") + std::to_string(generation);
}

std::string new_sets(const Settings &s, int generation)
{
    // The flush empties a set left by a former run. It would also empty a set in use, so pass the
    // generation the chains do not use.
    std::string t = "add table " + table_of(s) + "\n";
    for (bool ipv4 : {true, false}) {
        const std::string object = table_of(s) + " " + set_name(ipv4, generation);
        t += "add set " + object + set_declaration(ipv4) + "\nflush set " + object + "\n";
    }
    return t;
}

std::string element_command(const Settings &s, int generation, bool ipv4, bool add,
                            const std::vector<std::string> &texts)
{
    // One command serves one set, so the texts must all be of the family given by ipv4.
    std::string t = std::string(add ? "add" : "delete") + " element " + table_of(s) + " " +
                    set_name(ipv4, generation) + " { ";
    for (size_t i = 0; i < texts.size(); i++)
        t += (i ? ", " : "") + texts[i];
    return t + " }\n";
}

std::string swap_in(const Settings &s, int generation)
{
    // The chains come first, because the kernel refuses to delete a set that a rule still refers
    // to. For generation 1 this then deletes deny4_0 and deny6_0. Run as one transaction, packets
    // meet either the old rules or the new.
    std::string t = chain(s, "input", generation) + chain(s, "forward", generation);
    for (bool ipv4 : {true, false})
        t += gone("set", table_of(s) + " " + set_name(ipv4, 1 - generation), set_declaration(ipv4));
    return t;
}

std::string remove_table(const Settings &s)
{
    // The add lets the delete succeed when no table is there. Deleting the table takes its chains
    // and sets with it.
    return "add table " + table_of(s) + "\ndelete table " + table_of(s) + "\n";
}

} // namespace vexonft
