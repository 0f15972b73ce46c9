// Counting by network: failed logins of the addresses of one network count
// together and block the network; the escalation of repeat offenders.
#include <cmath>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "support/db_rows.h"
#include "support/sandbox.h"

using namespace vexotest;

namespace {

// Reports failed logins through the public calls and checks when they block a network or a single
// address, and for how long. A test writes its settings first, then reports logins three at a
// time, the limit settings() fixes, and reads back deny networks, address rows, attempt records or
// event files. State lives in the sandbox and carries over from call to call, so loops over cases
// call reset_sandbox() and then write the settings again. Expiry times depend on the real clock
// and are compared with some slack or between two readings.
int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// Three failures within ten minutes block. The IPv6 prefix comes first, then IPv4; 128 and 32 make
// each address its own network. Growth is passed as text so that a value such as 1.000001 reaches
// the settings exactly as written.
void settings(int v6, int v4, const char *growth = "1", int days = 1)
{
    write_settings_text("autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=" +
                        std::to_string(days) + "\nautoblock_ipv6_prefix=" + std::to_string(v6) +
                        "\nautoblock_ipv4_prefix=" + std::to_string(v4) + "\nautoblock_expire_growth=" + growth +
                        "\n");
}

struct NetEntry {
    std::string network;
    int32_t expires;
};

std::vector<NetEntry> deny_networks()
{
    AutoBlockNetInfo *list = nullptr;
    int32_t count = 0, total = 0;
    std::vector<NetEntry> out;
    // A failed call gives an empty result, so a test that expects a network checks the size before
    // it reads the first element.
    if (VEXOAutoBlockNetListGet(1, 0, -1, &list, &count, &total) != 0)
        return out;
    // The network texts are copied into strings here, before the list that holds them is freed.
    for (int i = 0; i < count; i++)
        out.push_back({list[i].network, list[i].expireTime});
    VEXOAutoBlockNetInfoFree(list);
    return out;
}

class NetCountTest : public SandboxTest {};

TEST_F(NetCountTest, RotatingAddressesOfOneNetworkCountTogether)
{
    static const struct {
        int v6, v4;
        std::vector<const char *> addresses; // one failed login each, in order
        const char *network;                 // the deny network afterwards, or ""
        const char *address;                 // the deny address afterwards, or ""
    } cases[] = {
        {64, 24, {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:2:abcd:1:2:3"}, "2001:db8:1:2::/64", ""},
        {64, 24, {"198.51.100.1", "198.51.100.77", "198.51.100.254"}, "198.51.100.0/24", ""},
        {64, 24, {"198.51.100.1", "::ffff:198.51.100.2", "198.51.100.3"}, "198.51.100.0/24", ""},
        {64, 24, {"2001:db8:1::1", "2001:db8:1:0:1::1", "2001:db8:1::ffff:1"}, "2001:db8:1::/64", ""},
        {64, 24, {"2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:2::3"}, "", ""},
        {64, 24, {"198.51.100.1", "198.51.101.1", "198.51.100.2"}, "", ""},
        {48, 16, {"2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:ffff::3"}, "2001:db8:1::/48", ""},
        {56, 12, {"10.16.0.1", "10.31.255.255", "10.20.1.1"}, "10.16.0.0/12", ""},
        {1, 1, {"8000::1", "c000::1", "ffff::1"}, "8000::/1", ""},
        {64, 32, {"198.51.100.1", "198.51.100.2", "198.51.100.3"}, "", ""},
        {128, 24, {"2001:db8::1", "2001:db8::2", "2001:db8::3"}, "", ""},
        {128, 32, {"2001:db8::1", "2001:db8::1", "2001:db8::1"}, "", "2001:db8::1"},
        // A network over loopback is never blocked: the address alone is.
        {64, 1, {"100.0.0.1", "100.0.0.2", "100.0.0.3"}, "", "100.0.0.3"},
    };
    for (const auto &c : cases) {
        reset_sandbox();
        settings(c.v6, c.v4);
        std::string label = std::to_string(c.v6) + "/" + std::to_string(c.v4) + " " + c.addresses.front();
        for (const char *a : c.addresses)
            ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService(a, "sshd"), 0) << label;
        auto nets = deny_networks();
        if (*c.network) {
            ASSERT_EQ(nets.size(), 1u) << label;
            EXPECT_EQ(nets[0].network, c.network) << label;
            // One day from the settings, with growth 1; the two seconds allow for the time the
            // calls take.
            EXPECT_NEAR(nets[0].expires, now() + 86400, 2) << label;
            EXPECT_TRUE(attempt_ips().empty()) << label; // the network's records are cleared
            // The first address made only one of the three attempts, yet it is denied as part of
            // the network.
            EXPECT_EQ(VEXOAutoBlockCheckDenied(c.addresses.front()), 1) << label;
        } else {
            // The message is evaluated only when the check fails, that is when the list has a
            // first element to print.
            EXPECT_TRUE(nets.empty()) << label << " " << nets[0].network;
        }
        // Network blocks do not appear among these rows, so a case that blocks a network expects
        // none.
        auto rows = db_rows();
        EXPECT_EQ(rows.size(), *c.address ? 1u : 0u) << label;
        if (*c.address && !rows.empty()) {
            EXPECT_EQ(rows[0].ip, c.address) << label;
        }
    }
}

TEST_F(NetCountTest, TheEventAndTheNotificationNameTheNetwork)
{
    settings(64, 24);
    // Lies outside the network under test, to show that clearing the network's records leaves
    // other records alone.
    write_records(VEXO_ATTEMPT_PATH, {entry(now(), "192.0.2.9")});
    for (const char *a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"})
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService(a, "sshd"), 0);
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["args"][0], "2001:db8:1:2::/64");
    EXPECT_EQ(events[0]["args"][1], "sshd");
    auto notes = read_jsonl(VEXO_NOTIFY_PATH);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["values"]["%CLIENT_IP%"], "2001:db8:1:2::/64");
    // Another address's record stays; a fourth login of the network is
    // counted afresh and adds nothing.
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{"192.0.2.9"});
    ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("2001:db8:1:2::4", "sshd"), 0);
    EXPECT_EQ(read_jsonl(VEXO_EVENTS_PATH).size(), 1u);
}

TEST_F(NetCountTest, AllowEntriesAreNeverBlockedAndAResetClearsOnlyItsAddress)
{
    settings(64, 24);
    // An allow network around the attacker: nothing is blocked.
    VLIBCSzList *list = VLIBCSzListAlloc(2);
    VLIBCSzListPush(&list, "2001:db8:1:2::/64");
    ASSERT_EQ(VEXOAutoBlockNetListAdd(list, 0, 0), 0);
    VLIBCSzListFree(list);
    for (const char *a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"})
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService(a, "sshd"), 0);
    // Three failures would have blocked the network; the allow entry for the same range prevents
    // it.
    EXPECT_TRUE(deny_networks().empty());

    // An allowed address inside a blocked network stays allowed.
    reset_sandbox();
    settings(64, 24);
    list = VLIBCSzListAlloc(2);
    VLIBCSzListPush(&list, "198.51.100.10");
    ASSERT_EQ(VEXOAutoBlockIPListAdd(list, 0, 0, 1), 0);
    VLIBCSzListFree(list);
    for (const char *a : {"198.51.100.1", "198.51.100.2", "198.51.100.3"})
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService(a, "sshd"), 0);
    ASSERT_EQ(deny_networks().size(), 1u);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.10"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("198.51.100.10"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.11"), 1);

    // A reset takes one address's records out of the network's count.
    reset_sandbox();
    settings(64, 24);
    for (const char *a : {"203.0.113.1", "203.0.113.2"})
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService(a, "sshd"), 0);
    // Leaves one record of the network. The login from .3 is then the second instead of the third
    // and blocks nothing; .4 completes the count.
    ASSERT_EQ(VEXOAutoBlockFailLoginReset("203.0.113.1"), 0);
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{"203.0.113.2"});
    ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("203.0.113.3", "sshd"), 0);
    EXPECT_TRUE(deny_networks().empty());
    ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("203.0.113.4", "sshd"), 0);
    EXPECT_EQ(deny_networks().size(), 1u);
}

// Each block of an entry blocked before within 30 days lasts growth times the
// one before, at most 365 days; the history shows in the count.
TEST_F(NetCountTest, RepeatOffendersAreBlockedLongerEachTime)
{
    // Growth 1.5 gives 86400, 129600, 194400 and 291600. Growth 3 from 100 days gives 300 days and
    // would then give 900, which the limit cuts to 365 days, 31536000 seconds. Zero days means a
    // block that never expires, and growth does not change that.
    static const struct {
        const char *growth;
        int days;
        std::vector<int64_t> durations; // of the blocks in turn, seconds; 0 never
    } cases[] = {
        {"2", 1, {86400, 172800, 345600, 691200}},
        {"1.5", 1, {86400, 129600, 194400, 291600}},
        {"1.000001", 1, {86400, 86400, 86400}}, // grown by less than a second: rounded away
        {"3", 100, {8640000, 25920000, 31536000, 31536000}},
        {"1", 3, {259200, 259200, 259200}},
        {"2", 0, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        for (bool network : {false, true}) {
            reset_sandbox();
            settings(64, network ? 24 : 32, c.growth, c.days);
            std::string label = std::string(c.growth) + "x" + std::to_string(c.days) + (network ? " net" : " addr");
            for (size_t i = 0; i < c.durations.size(); i++) {
                // The block is taken between these two moments, however
                // slowly a loaded machine runs the reports.
                const int32_t before = now();
                for (const char *a : {"198.51.100.1", "198.51.100.1", "198.51.100.1"})
                    ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService(a, "sshd"), 0);
                int32_t expires = 0;
                if (network) {
                    auto nets = deny_networks();
                    ASSERT_EQ(nets.size(), 1u) << label << " block " << i;
                    expires = nets[0].expires;
                } else {
                    auto rows = db_rows();
                    ASSERT_EQ(rows.size(), 1u) << label << " block " << i;
                    expires = static_cast<int32_t>(rows[0].expireTime);
                }
                const int32_t after = now();
                if (c.durations[i] == 0) {
                    // A block that never ends is stored with expiry 0, so there is no time to
                    // compare with the clock.
                    EXPECT_EQ(expires, 0) << label << " block " << i;
                } else {
                    // Expiry minus duration is the moment of the block, which must fall between
                    // the two clock readings.
                    EXPECT_GE(expires - c.durations[i], before) << label << " block " << i;
                    EXPECT_LE(expires - c.durations[i], after) << label << " block " << i;
                }
                // Taken off the list again, so the next block is a new one.
                VLIBCSzList *list = VLIBCSzListAlloc(1);
                VLIBCSzListPush(&list, network ? "198.51.100.0/24" : "198.51.100.1");
                // The one call removes plain addresses as well as networks. The history survives
                // it, or the next duration would start again from the first.
                ASSERT_EQ(VEXOAutoBlockNetListDel(list), 0);
                VLIBCSzListFree(list);
            }
        }
    }
}

TEST_F(NetCountTest, HistoryOlderThanThirtyDaysIsForgotten)
{
    settings(128, 32, "2", 1);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("198.51.100.1", "sshd"), 0);
    ASSERT_EQ(db_rows().size(), 1u);
    // The block lies 31 days back: the next one is a first one again.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(VEXO_DB_PATH, &db), SQLITE_OK);
    // Ages the history past thirty days and removes the current block, so that three further
    // failures can create a new one.
    ASSERT_EQ(sqlite3_exec(db,
                           ("UPDATE AutoBlockHistory SET BlockTime=" + std::to_string(now() - 31 * 86400) +
                            ";DELETE FROM AutoBlockIP;")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("198.51.100.1", "sshd"), 0);
    ASSERT_EQ(db_rows().size(), 1u);
    // One day again: had the old block still counted, growth 2 would have made it 172800 seconds.
    EXPECT_NEAR(db_rows()[0].expireTime - now(), 86400, 2);
}

} // namespace
