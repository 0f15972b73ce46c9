// The administration commands with ADDRESS/PREFIX operands: networks added,
// listed after the addresses, deleted and named by status, and each bad
// network rejected with its reason.
#include <ctime>
#include <string>
#include <vector>

#include "support/db_rows.h"
#include "support/program.h"
#include "support/sandbox.h"
#include "tool_run.h"

namespace {

using namespace vexotest;
using namespace tooltest;
using nlohmann::json;

// Runs the tool in a sandbox with ADDRESS/PREFIX operands and checks the exit status, both output
// streams and the JSON. What the tool stored is then looked at from the test process, through the
// database rows and through the library's own check, so that a change is seen to act and not just
// to be reported. Within a test the commands build on one another: later listings, deletions and
// status questions rely on the entries added before them.
class AdminNetTest : public SandboxTest {};

TEST_F(AdminNetTest, BadNetworksAreNamedWithTheirReasonAndTheRestGoesIn)
{
    static const struct {
        const char *text;
        const char *reason;
    } cases[] = {
        {"10.0.0.1/8", "host bits set after the prefix"},
        {"10.0.0.0/33", "prefix out of range"},
        {"2001:db8::/0", "prefix out of range"},
        {"fe80::/10%eth0", "a network takes no zone"},
        {"::ffff:10.0.0.0/64", "needs a prefix of 96 or more"},
        {"127.0.0.0/8", "may not cover loopback"},
        {"::/64", "may not cover loopback"},
        {"nas.example/24", "not ADDRESS/PREFIX"},
    };
    for (const auto &c : cases) {
        // The good network stands after the bad one, which shows that a rejected operand does not
        // stop the command, although the exit status becomes 1.
        ProgramRun r = tool({"add", "--deny", c.text, "198.51.100.0/24"});
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_TRUE(has(r.err, std::string("add: '") + c.text + "': " )) << r.err;
        EXPECT_TRUE(has(r.err, c.reason)) << c.text << ": " << r.err;
        // The same good network is given in every round, so the first round adds it and the later
        // ones replace it. Comparing the pointers is enough to recognise the first round, since
        // both sides then read the same array element.
        EXPECT_EQ(r.out, "198.51.100.0/24: " + std::string(c.text == cases[0].text ? "added to" : "replaced on") +
                             " the deny list, expires never\n")
            << c.text;
    }
    // Allowing loopback is fine.
    ProgramRun r = tool({"add", "--allow", "127.0.0.0/8"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(AdminNetTest, NetworksAreAddedListedAfterTheAddressesAndDeleted)
{
    // The mapped network is stored as IPv4: 120 - 96 leaves the prefix 24. The IPv6 network is
    // given first so that the order of the listing cannot come from the order of the operands.
    ProgramRun r = tool({"add", "--deny", "--days", "2", "2001:DB8:1:2::/64", "10.0.0.5", "::ffff:198.51.100.0/120"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The 2 after "expires" is the start of the year, which tells a date from "never" without
    // fixing the day.
    EXPECT_TRUE(r.out.starts_with("2001:db8:1:2::/64: added to the deny list, expires 2")) << r.out;
    EXPECT_TRUE(has(r.out, "10.0.0.5: added to the deny list"));
    EXPECT_TRUE(has(r.out, "198.51.100.0/24: added to the deny list"));
    EXPECT_EQ(db_rows().size(), 1u); // only the address is a row of its own

    r = tool({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t address = r.out.find("10.0.0.5"), first = r.out.find("198.51.100.0/24"),
           second = r.out.find("2001:db8:1:2::/64");
    EXPECT_TRUE(address < first && first < second) << r.out;
    EXPECT_TRUE(has(r.out, "1 of 1 entry of the deny list\n")) << r.out;
    EXPECT_TRUE(has(r.out, "2 of 2 networks of the deny list\n")) << r.out;

    // Paged on their own: the offset skips one of each.
    json doc = json::parse(tool({"list", "--json", "--offset", "1"}).out);
    // The total still counts the one address although the page is empty, because the offset has
    // skipped it.
    EXPECT_EQ(doc["total"], 1);
    EXPECT_TRUE(doc["entries"].empty());
    EXPECT_EQ(doc["networks"]["total"], 2);
    ASSERT_EQ(doc["networks"]["entries"].size(), 1u);
    EXPECT_EQ(doc["networks"]["entries"][0]["network"], "2001:db8:1:2::/64");
    EXPECT_EQ(doc["networks"]["entries"][0]["prefix"], 64);
    EXPECT_TRUE(doc["networks"]["entries"][0]["expires"].is_number());

    // An address inside the /64 that has no entry of its own is denied through the network; after
    // the deletion below the same question gives 0.
    EXPECT_EQ(VEXOAutoBlockCheckDenied("2001:db8:1:2:aaaa::1"), 1);
    // Deleting a network that is not listed is reported but is no failure, so the status stays 0.
    r = tool({"del", "2001:db8:1:2::/64", "192.0.2.0/24"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2001:db8:1:2::/64: deleted from the deny list\n192.0.2.0/24: was not listed\n");
    EXPECT_EQ(VEXOAutoBlockCheckDenied("2001:db8:1:2:aaaa::1"), 0);

    r = tool({"del", "--all", "--deny"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "198.51.100.0/24: deleted from the deny list")) << r.out;
    // The rows show just the addresses, so the network's removal is checked through the library on
    // the next line.
    EXPECT_TRUE(db_rows().empty());
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.7"), 0);
}

TEST_F(AdminNetTest, MatchMeansForNetworksWhatItMeansForAddresses)
{
    ASSERT_EQ(tool({"add", "--deny", "198.51.100.0/24", "203.0.113.0/24", "2001:DB8:AB::/48", "198.51.100.9"}).status,
              0);
    static const struct {
        const char *match;
        std::vector<std::string> networks;
        int addresses; // of the one address 198.51.100.9
    } cases[] = {
        {"198.51", {"198.51.100.0/24"}, 1},                       // anywhere in the text
        {"/24", {"198.51.100.0/24", "203.0.113.0/24"}, 0},        // the prefix is part of the text
        {"1_8", {"198.51.100.0/24"}, 1},                          // _ stands for one character
        {"2%113", {"203.0.113.0/24"}, 0},                         // % for any characters
        {"DB8:ab", {"2001:db8:ab::/48"}, 0},                      // letters of either case
        {"10.0.0", {}, 0},
    };
    // Addresses and networks are filtered by the same pattern but counted apart. "198.51" finds
    // one of each, while "/24" finds two networks and no address, as an address has no prefix in
    // its text.
    for (const auto &c : cases) {
        json doc = json::parse(tool({"list", "--json", "--match", c.match}).out);
        std::vector<std::string> networks;
        for (const auto &e : doc["networks"]["entries"])
            networks.push_back(e["network"]);
        EXPECT_EQ(networks, c.networks) << c.match;
        EXPECT_EQ(doc["networks"]["total"], c.networks.size()) << c.match;
        EXPECT_EQ(doc["total"], c.addresses) << c.match;
    }
    // Paged by the library after the match: the total counts what matched.
    json doc = json::parse(tool({"list", "--json", "--match", "/24", "--offset", "1", "--limit", "1"}).out);
    // The limit of 1 shortens the page but not the total, and the offset of 1 makes the second
    // match the one shown.
    EXPECT_EQ(doc["networks"]["total"], 2);
    ASSERT_EQ(doc["networks"]["entries"].size(), 1u);
    EXPECT_EQ(doc["networks"]["entries"][0]["network"], "203.0.113.0/24");
}

TEST_F(AdminNetTest, StatusNamesTheEntryThatDecides)
{
    ASSERT_EQ(tool({"add", "--deny", "198.51.100.0/24", "203.0.113.9"}).status, 0);
    ASSERT_EQ(tool({"add", "--allow", "198.51.100.128/25"}).status, 0);

    ProgramRun r = tool({"status", "198.51.100.7"});
    EXPECT_TRUE(has(r.out, "status    deny (network 198.51.100.0/24)\n")) << r.out;
    r = tool({"status", "198.51.100.200"});
    EXPECT_TRUE(has(r.out, "status    allow (network 198.51.100.128/25)\n")) << r.out;
    // An entry for the address itself decides here, so no network is named in the text and the
    // JSON below has null.
    r = tool({"status", "203.0.113.9"});
    EXPECT_TRUE(has(r.out, "status    deny\n")) << r.out;
    json doc = json::parse(tool({"status", "198.51.100.7", "--json"}).out);
    EXPECT_EQ(doc["status"], "deny");
    EXPECT_EQ(doc["decided_by"], "network");
    EXPECT_EQ(doc["network"], "198.51.100.0/24");
    doc = json::parse(tool({"status", "203.0.113.9", "--json"}).out);
    EXPECT_EQ(doc["decided_by"], "address");
    EXPECT_TRUE(doc["network"].is_null());

    // A host prefix is the address itself, whatever entry decides it.
    for (const char *host : {"198.51.100.7/32", "::ffff:198.51.100.7/128"}) {
        r = tool({"status", host});
        EXPECT_TRUE(has(r.out, "address   198.51.100.7\nstatus    deny (network 198.51.100.0/24)\n")) << r.out;
    }
    // With /32 the output must be the same to the letter as without a prefix.
    EXPECT_EQ(tool({"status", "203.0.113.9/32"}).out, tool({"status", "203.0.113.9"}).out);

    // A real network is asked about as an entry of its own, hence the "network" line in place of
    // "address".
    r = tool({"status", "198.51.100.128/25"});
    EXPECT_TRUE(has(r.out, "network   198.51.100.128/25\nstatus    allow\n")) << r.out;
    r = tool({"status", "198.51.100.1/24"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "host bits")) << r.err;
}

TEST_F(AdminNetTest, StatusCountsTheBlocksOfTheLastThirtyDays)
{
    // Each round blocks the address and deletes it again. The two deleted blocks still count, and
    // with the one after the loop they make 3.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(VEXOAutoBlockIPAddWithService("203.0.113.5", "sshd"), 0);
        ASSERT_EQ(tool({"del", "203.0.113.5"}).status, 0);
    }
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("203.0.113.5", "sshd"), 0);
    ProgramRun r = tool({"status", "203.0.113.5"});
    EXPECT_TRUE(has(r.out, "blocks    3 in the last 30 days\n")) << r.out;
    EXPECT_EQ(json::parse(tool({"status", "203.0.113.5", "--json"}).out)["blocks_30_days"], 3);
    // A manual entry is no block of the counting.
    ASSERT_EQ(tool({"add", "--deny", "203.0.113.6"}).status, 0);
    // Without any counted block the line is left out, not shown as 0.
    EXPECT_FALSE(has(tool({"status", "203.0.113.6"}).out, "blocks"));
}

TEST_F(AdminNetTest, CheckConfigAndTheOverviewReportABadNetworkKey)
{
    // 200 is above the 128 bits of an IPv6 address and is read as 128; a growth of 0.5 is below
    // the least value of 1. Both must be reported in one run.
    write_settings_text("autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n"
                        "autoblock_ipv6_prefix=200\nautoblock_expire_growth=0.5\n");
    ProgramRun r = tool({"check-config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "autoblock_ipv6_prefix is no whole number from 1 to 128 (read as 128)")) << r.err;
    EXPECT_TRUE(has(r.err, "autoblock_expire_growth is no decimal of at least 1")) << r.err;
    // The faulty keys do not keep networks from being added by hand.
    ASSERT_EQ(tool({"add", "--deny", "198.51.100.0/24", "2001:db8::/32"}).status, 0);
    json doc = json::parse(tool({"status", "--json"}).out);
    EXPECT_EQ(doc["database"]["deny_networks"], 2);
    EXPECT_EQ(doc["database"]["allow_networks"], 0);
    EXPECT_EQ(doc["settings"]["ipv6_prefix"], 128);
    EXPECT_EQ(doc["settings"]["attempts"], 3); // the other keys stay readable
    bool named = false;
    // The faults are whole sentences that begin with the key, so the start is compared and the
    // position in the array is left open.
    for (const auto &f : doc["settings"]["faults"])
        named = named || f.get<std::string>().starts_with("autoblock_ipv6_prefix");
    EXPECT_TRUE(named) << doc.dump();
}

} // namespace
