// Why an entry is there, as list and status show it: the origin each writer
// stored, and for one address its live attempts and its network's tally.
#include <cstdio>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/sandbox.h"
#include "tool_run.h"

namespace {

using namespace vexotest;
using namespace tooltest;
using nlohmann::json;

// Parses only what the tool prints on standard output. The exit status is dropped, and output that
// is not JSON makes the parse throw, which fails the calling test.
json doc_of(const Args &args) { return json::parse(tool(args).out); }

// The login uid the tool inherits from this process, as list shows it.
std::string login_uid_text()
{
    std::string text = read_file("/proc/self/loginuid");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // 4294967295 is (uid_t)-1, which the kernel shows for a process that has no login uid. An
    // empty text is treated the same way.
    return text.empty() || text == "4294967295" ? "unset" : text;
}

class AdminWhyTest : public SandboxTest {};

TEST_F(AdminWhyTest, ListAndStatusNameEachEntrysOrigin)
{
    write_settings_text("autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n"
                        "autoblock_ipv4_prefix=24\n");
    // With a threshold of 3, neither address reaches it alone (two failures and one), but their
    // /24 does. The result is one network entry with 2 addresses and 3 failures.
    for (const char *a : {"198.51.100.1", "198.51.100.2", "198.51.100.1"})
        ASSERT_EQ(tool({"--attempt", a, "sshd"}).status, 0);
    ASSERT_EQ(tool({"add", "--deny", "192.0.2.1"}).status, 0);
    // Only the address is filled in and the rest stays zero, so the origin is expected with a null
    // node.
    AutoBlockFleetEntry e = {};
    std::snprintf(e.entry, sizeof e.entry, "192.0.2.2");
    ASSERT_EQ(VEXOAutoBlockFleetApply(&e, 1, 0), 0);
    // Counted by address in IPv6: an automatic block of its own.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(tool({"--attempt", "2001:db8::7", "ftpd"}).status, 0);

    // Each row pairs the text form of an origin with its JSON form. They differ where a value is
    // absent: a login uid that is "unset" in text is null in JSON, otherwise a number.
    static const struct {
        const char *entry;
        std::string text; // in list and in status
        json origin;      // in list --json and status --json
    } cases[] = {
        {"192.0.2.1", "manual (login uid " + login_uid_text() + ")",
         {{"kind", "manual"},
          {"login_uid", login_uid_text() == "unset" ? json(nullptr) : json(std::stoll(login_uid_text()))}}},
        {"192.0.2.2", "fleet", {{"kind", "fleet"}, {"node", nullptr}}},
        {"2001:db8::7", "automatic (ftpd, 3 failures)",
         {{"kind", "automatic"}, {"service", "ftpd"}, {"failures", 3}, {"privileged", true}}},
        {"198.51.100.0/24", "network block (/24: 2 addresses, 3 failures, sshd)",
         {{"kind", "network"},
          {"prefix", 24},
          {"addresses", 2},
          {"failures", 3},
          {"service", "sshd"},
          {"privileged", true}}},
    };
    const std::string list = tool({"list"}).out;
    const json listed = doc_of({"list", "--json"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_TRUE(has(list, c.text)) << list;
        const std::string entry = c.entry;
        // A slash marks a network, which is listed under networks.entries with the key "network".
        // A single address is in the top-level entries under "address".
        const bool network = entry.find('/') != std::string::npos;
        const json &rows = network ? listed["networks"]["entries"] : listed["entries"];
        // Without this flag an entry missing from the list would pass, since the loop would then
        // compare nothing.
        bool found = false;
        for (const json &row : rows)
            if (row[network ? "network" : "address"] == entry) {
                found = true;
                EXPECT_EQ(row["origin"], c.origin) << row.dump();
            }
        EXPECT_TRUE(found) << listed.dump();
        EXPECT_TRUE(has(tool({"status", c.entry}).out, "origin    " + c.text + "\n"));
        EXPECT_EQ(doc_of({"status", c.entry, "--json"})["origin"], c.origin);
    }
    // An address denied by the network: the network's origin.
    EXPECT_TRUE(has(tool({"status", "198.51.100.77"}).out, "origin    network block (/24"));
    // No entry, no origin.
    EXPECT_TRUE(doc_of({"status", "203.0.113.1", "--json"})["origin"].is_null());
}

TEST_F(AdminWhyTest, StatusCountsTheLiveAttemptsAndTheNetworksTally)
{
    // The threshold of 5 is above the four attempts made below, so nothing is blocked and the
    // attempts stay live to be counted.
    write_settings_text("autoblock_attempts=5\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n"
                        "autoblock_ipv4_prefix=24\n");
    for (const char *a : {"203.0.113.5", "203.0.113.5", "203.0.113.6", "198.51.100.1"})
        ASSERT_EQ(tool({"--attempt", a, "sshd"}).status, 0);
    ProgramRun r = tool({"status", "203.0.113.5"});
    EXPECT_TRUE(has(r.out, "attempts  2 live failed attempts\n")) << r.out;
    EXPECT_TRUE(has(r.out, "counted   with 203.0.113.0/24: 3 live failed attempts from 2 addresses, a block at 5 "
                           "within 10 minutes\n"))
        << r.out;
    json doc = doc_of({"status", "203.0.113.5", "--json"});
    // In JSON the threshold and window stay with the attempts, although the text prints them on
    // the "counted" line while a network is tallied.
    EXPECT_EQ(doc["attempts"], json({{"live", 2}, {"threshold", 5}, {"window_minutes", 10}}));
    EXPECT_EQ(doc["network_tally"], json({{"network", "203.0.113.0/24"}, {"live", 3}, {"addresses", 2}}));

    // Counted by address: no tally of a network.
    write_settings_text("autoblock_attempts=5\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n");
    // The recorded attempts are unchanged, so the address still has 2. Without a prefix the
    // threshold moves to the "attempts" line, because the address itself is now what is counted.
    r = tool({"status", "203.0.113.5"});
    EXPECT_TRUE(has(r.out, "attempts  2 live failed attempts, a block at 5 within 10 minutes\n")) << r.out;
    EXPECT_FALSE(has(r.out, "counted")) << r.out;
    EXPECT_TRUE(doc_of({"status", "203.0.113.5", "--json"})["network_tally"].is_null());
}

} // namespace
