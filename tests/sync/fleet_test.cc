// Two appliances of one site share their deny list through three etcd
// members: propagation, allow entries, failover, restarts, compaction and
// hostile values.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "fleet_support.h"
#include "remote_entry.h"
#include "vexoautoblock.h"

namespace {

using fleettest::Appliance;
using fleettest::Cluster;
using nlohmann::json;

using fleettest::site;

using fleettest::status_of;

using fleettest::lists_when;

// Must match the layout under which the daemons publish. With another layout stored() would return
// null for each key, and the checks that a key is absent would pass without proving anything.
std::string key_of(const std::string &node, const std::string &entry)
{
    return "/vexo/" + site() + "/nodes/" + node + "/" + entry;
}

// The value stored under node's key of entry, or null.
json stored(Cluster &c, const std::string &entry, const std::string &node = "A")
{
    // The gateway takes and returns keys and values in base64. Without a range_end the request
    // reads exactly this one key.
    auto a = c.client().call("/v3/kv/range", {{"key", vexosync::base64_encode(key_of(node, entry))}});
    // etcd leaves kvs out of the reply when nothing matches, so an absent key and a failed request
    // both give null here.
    if (!a.ok || !a.body.contains("kvs"))
        return nullptr;
    // Parsing without exceptions: a value that is not JSON gives a discarded document, which is
    // neither null nor an object, so checks for either fail on it.
    return json::parse(vexosync::base64_decode(a.body["kvs"][0].value("value", "")), nullptr, false);
}

// The members' order matters: the cluster is built first because both appliances are set up
// against it, and it is destroyed last, after their daemons have been killed.
class FleetTest : public ::testing::Test {
protected:
    // start() returns once the daemon's watch is open, so whatever a test body changes happens
    // with both daemons already watching. A failed assertion here keeps the body from running.
    void SetUp() override
    {
        ASSERT_TRUE(a.start()) << a.log();
        ASSERT_TRUE(b.start()) << b.log();
    }
    // One etcd user and role per node, as a site runs it.
    Cluster cluster{{}, true};
    // site() works in a member initializer because gtest sets the current test before it
    // constructs the fixture.
    Appliance a{"A", site(), cluster};
    Appliance b{"B", site(), cluster};
};

TEST_F(FleetTest, BlockOnAIsDeniedOnBWithinOneSecond)
{
    // Three reports in all. The results of the first two are not looked at; the third one's is
    // returned and must be 0.
    ASSERT_EQ(a.run([] {
        for (int i = 0; i < 2; i++)
            VEXOAutoBlockFailLoginSetWithService("198.51.100.7", "sshd");
        return VEXOAutoBlockFailLoginSetWithService("198.51.100.7", "sshd");
    }), 0);
    // The wait may last 5 s although the limit is 1 s, so a slow propagation fails below with its
    // measured time instead of a bare -1.
    int ms = b.wait_status("198.51.100.7", AUTOBLOCK_STATUS_DENY, 5000);
    ASSERT_GE(ms, 0) << b.log();
    EXPECT_LE(ms, 1000);
    json v = stored(cluster, "198.51.100.7");
    ASSERT_TRUE(v.is_object());
    // A block made by failed logins lasts a day here, 86400 s. The 5 s of tolerance cover the time
    // between the block and this check.
    EXPECT_NEAR(v["expires"].get<int64_t>(), fleettest::now() + 86400, 5);
    EXPECT_NEAR(v["recorded"].get<int64_t>(), fleettest::now(), 5);
    // B's copy carries A's times and is not published again.
    EXPECT_EQ(b.lists("SELECT ExpireTime FROM AutoBlockIP WHERE IP = '198.51.100.7'"),
              std::to_string(v["expires"].get<int64_t>()));
    json s = status_of(b);
    // Three reports on A arrive as a single change on B.
    EXPECT_EQ(s["applied"], 1);
    EXPECT_EQ(s["published"], 0);
    EXPECT_EQ(s["watching"], true);
    EXPECT_GT(s["revision"].get<int64_t>(), 0);
    EXPECT_EQ(a.stop(), 0) << "SIGTERM is a clean exit";
}

TEST_F(FleetTest, ManualAddAndDeleteOnAReachBForAddressesAndNetworks)
{
    ASSERT_EQ(a.run([] { return fleettest::add_network("203.0.113.0/24", 600); }), 0);
    // Asks about one address inside the /24, so this shows that B matches by network and not just
    // that it stored the row.
    ASSERT_GE(b.wait_for([] { return VEXOAutoBlockCheckDenied("203.0.113.77") == 1; }, 5000), 0) << b.log();
    EXPECT_NEAR(stored(cluster, "203.0.113.0/24")["expires"].get<int64_t>(), fleettest::now() + 600, 5);
    ASSERT_EQ(a.run([] { return fleettest::del_network("203.0.113.0/24"); }), 0);
    ASSERT_GE(b.wait_for([] { return VEXOAutoBlockCheckDenied("203.0.113.77") == 0; }, 5000), 0) << b.log();
    EXPECT_TRUE(stored(cluster, "203.0.113.0/24").is_null());

    // An IPv6 address this time, and 0 for no expiry, which must reach the store as 0 and not as a
    // time computed from now.
    ASSERT_EQ(a.run([] { return fleettest::add_deny("2001:db8::5", 0); }), 0);
    ASSERT_GE(b.wait_status("2001:db8::5", AUTOBLOCK_STATUS_DENY, 5000), 0) << b.log();
    EXPECT_EQ(stored(cluster, "2001:db8::5")["expires"], 0);
    ASSERT_EQ(a.run([] { return fleettest::del_entry("2001:db8::5"); }), 0);
    ASSERT_GE(b.wait_status("2001:db8::5", AUTOBLOCK_STATUS_NONE, 5000), 0) << b.log();
    EXPECT_TRUE(stored(cluster, "2001:db8::5").is_null());
    // A's own delete is not applied back to A, and B's removal is not published.
    EXPECT_EQ(a.lists("SELECT count(*) FROM AutoBlockFleetApplied"), "0");
    EXPECT_EQ(status_of(b)["published"], 0);
}

TEST_F(FleetTest, AllowOnBWinsOverDenyOnAAndALongerDenyExtendsB)
{
    ASSERT_EQ(b.run([] { return fleettest::add_allow("192.0.2.10") + fleettest::add_deny("192.0.2.11", 600); }), 0);
    // Both of A's denies never expire: the first meets an allow entry on B, the second outlasts
    // B's own deny of 600 s.
    ASSERT_EQ(a.run([] { return fleettest::add_deny("192.0.2.10", 0) + fleettest::add_deny("192.0.2.11", 0); }), 0);
    ASSERT_GE(b.wait_status("192.0.2.11", AUTOBLOCK_STATUS_DENY, 1000), 0);
    // B denied 192.0.2.11 itself, so the wait above proves nothing about A's
    // entries: their arrival shows in the applied changes.
    lists_when(b, "SELECT count(*) FROM AutoBlockFleetApplied", "2");
    // A change that B's allow entry overrides is still recorded, with its own result, which is why
    // the wait above counts two rows and not one.
    EXPECT_EQ(b.lists("SELECT Entry, Result FROM AutoBlockFleetApplied ORDER BY Entry"),
              "192.0.2.10|" + std::to_string(AUTOBLOCK_FLEET_ALLOWED) + "\n192.0.2.11|" +
                  std::to_string(AUTOBLOCK_FLEET_EXTENDED));
    // A's never-ending part is taken for max_remote_days (30) and renewed.
    const int64_t part = std::stoll(b.lists("SELECT ExpireTime FROM AutoBlockIP WHERE IP = '192.0.2.11'"));
    // 30 * 86400 is 2592000 s from now. A row holding 0 would mean that B took over A's
    // never-ending deny as it stands.
    EXPECT_NEAR(part, fleettest::now() + 30 * 86400, 10);
    // Still one row per address: the allow entry was not replaced, and the longer deny went into
    // B's existing row.
    EXPECT_EQ(b.lists("SELECT IP, Deny FROM AutoBlockIP ORDER BY IP"), "192.0.2.10|0\n192.0.2.11|1");
    // Each node's key says what that node holds.
    EXPECT_EQ(stored(cluster, "192.0.2.11")["expires"], 0);
    // B's row now runs for 30 days, but its key must keep the 600 s that B set itself, or A's time
    // would come back to the site as B's.
    EXPECT_NEAR(stored(cluster, "192.0.2.11", "B")["expires"].get<int64_t>(), fleettest::now() + 600, 10);
    EXPECT_TRUE(stored(cluster, "192.0.2.10", "B").is_null()) << "an allow entry is never published";
}

TEST_F(FleetTest, LeaderKilledDuringAStreamOf200BlocksLosesNone)
{
    // Looked up before the stream starts, because the body below runs in a forked child and needs
    // the index already settled.
    int leader = cluster.leader();
    ASSERT_GE(leader, 0);
    ASSERT_EQ(a.run([&] {
        for (int i = 0; i < 200; i++) {
            std::string ip = "10.20." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1);
            // The result names the failed entry, counted from 1 so that it is never 0. It comes
            // back as an exit status, which holds at most 255; 200 still fits.
            if (fleettest::add_deny(ip.c_str(), 3600) != 0)
                return i + 1;
            // Only the signal is sent here, since this child is not etcd's parent and cannot reap
            // it; cluster.kill() below does that in the test process. 61 entries are in by now and
            // 139 follow.
            if (i == 60)
                ::kill(cluster.pid(leader), SIGKILL);
            // Spreads the stream over at least a second, so that blocks are still being added
            // while the remaining members elect a leader.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }), 0);
    cluster.kill(leader);
    // Waits for the last address of the stream, with room for the election and for the daemons to
    // move to another member.
    EXPECT_GE(b.wait_status("10.20.1.100", AUTOBLOCK_STATUS_DENY, 15000), 0) << b.log();
    // The last address having arrived does not prove the others did, so all 200 are counted.
    EXPECT_EQ(lists_when(b, "SELECT count(*) FROM AutoBlockIP WHERE Deny = 1", "200"), "200") << b.log();
    // Equal counts mean that no entry was applied a second time when the daemons changed members.
    EXPECT_EQ(b.lists("SELECT count(*), count(DISTINCT Entry) FROM AutoBlockFleetApplied"), "200|200");
}

TEST_F(FleetTest, DaemonKilledAndRestartedAppliesNothingTwice)
{
    ASSERT_EQ(a.run([&] {
        for (int i = 0; i < 100; i++) {
            std::string ip = "10.30.0." + std::to_string(i + 1);
            if (fleettest::add_deny(ip.c_str(), 3600) != 0)
                return i + 1;
            // 41 entries are added when B is killed and the other 59 while it is down, so the
            // restart has to continue in the middle of the stream.
            if (i == 40)
                b.kill9();
        }
        return 0;
    }), 0);
    ASSERT_TRUE(b.start()) << b.log();
    ASSERT_GE(b.wait_status("10.30.0.100", AUTOBLOCK_STATUS_DENY, 10000), 0) << b.log();
    EXPECT_EQ(lists_when(b, "SELECT count(*) FROM AutoBlockFleetApplied WHERE Entry = '10.30.0.100'", "1"), "1");
    // A revision and entry that occur together twice would be one change applied twice. Grouping
    // by entry alone would also count a later, genuine change of the same entry.
    EXPECT_EQ(b.lists("SELECT count(*) FROM (SELECT Revision, Entry FROM AutoBlockFleetApplied GROUP BY Revision, "
                      "Entry HAVING count(*) > 1)"),
              "0");
    EXPECT_EQ(b.lists("SELECT count(*) FROM AutoBlockIP WHERE Deny = 1"), "100");
    json s = status_of(b);
    // The counter in the status document must agree with the recorded rows, including those from
    // before the kill.
    EXPECT_EQ(s["applied"].get<int64_t>(), std::stoll(b.lists("SELECT count(*) FROM AutoBlockFleetApplied")));
    EXPECT_LE(s["applied"].get<int64_t>(), 100);
}

TEST_F(FleetTest, CompactionBehindAStoppedDaemonIsReconciled)
{
    ASSERT_EQ(a.run([] { return fleettest::add_deny("10.40.0.1", 3600) + fleettest::add_deny("10.40.0.2", 3600); }), 0);
    ASSERT_GE(b.wait_status("10.40.0.2", AUTOBLOCK_STATUS_DENY, 5000), 0);
    // B stops cleanly after it has applied both entries, so everything A does next is unknown to
    // it.
    ASSERT_EQ(b.stop(), 0);
    ASSERT_EQ(a.run([] {
        int rc = fleettest::del_entry("10.40.0.1");
        for (int i = 3; i <= 6; i++)
            rc += fleettest::add_deny(("10.40.0." + std::to_string(i)).c_str(), 3600);
        return rc;
    }), 0);
    // Wait for A to publish everything, then compact the store up to now.
    for (int i = 0; i < 250 && !stored(cluster, "10.40.0.6").is_object(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only the reply's header is of interest: it carries the store's current revision, whatever
    // the key holds.
    auto r = cluster.client().call("/v3/kv/range", {{"key", vexosync::base64_encode("/")}});
    ASSERT_TRUE(r.ok);
    // With physical set, the reply comes after the old revisions are really removed. B's last
    // revision is then older than the compaction, and etcd refuses a watch from there.
    ASSERT_TRUE(cluster.client()
                    .call("/v3/kv/compaction", {{"revision", r.body["header"]["revision"]}, {"physical", true}})
                    .ok);
    ASSERT_TRUE(b.start()) << b.log();
    ASSERT_GE(b.wait_status("10.40.0.6", AUTOBLOCK_STATUS_DENY, 5000), 0) << b.log();
    // The delete of this entry can no longer be read as an event, so B can only notice it by
    // comparing its list with the keys that exist.
    EXPECT_GE(b.wait_status("10.40.0.1", AUTOBLOCK_STATUS_NONE, 5000), 0) << b.log();
    // The inner query sorts first, because group_concat by itself promises no order.
    EXPECT_EQ(b.lists("SELECT group_concat(IP) FROM (SELECT IP FROM AutoBlockIP ORDER BY IP)"),
              "10.40.0.2,10.40.0.3,10.40.0.4,10.40.0.5,10.40.0.6");
    EXPECT_NE(b.log().find("reconcil"), std::string::npos);
}

TEST_F(FleetTest, StoppedMemberResumedLosesNothing)
{
    // Both daemons list member 0 first, so their watches are on it.
    ::kill(cluster.pid(0), SIGSTOP);
    // A stopped process keeps its connections open but silent, so unlike after a kill no closed
    // socket tells the daemons to move on.
    ASSERT_EQ(a.run([] {
        int rc = 0;
        for (int i = 1; i <= 20; i++)
            rc += fleettest::add_deny(("10.50.0." + std::to_string(i)).c_str(), 3600);
        return rc;
    }), 0);
    // The long bound leaves time for both daemons to give up on the silent member.
    EXPECT_GE(b.wait_status("10.50.0.20", AUTOBLOCK_STATUS_DENY, 15000), 0) << b.log();
    ::kill(cluster.pid(0), SIGCONT);
    ASSERT_EQ(a.run([] { return fleettest::add_deny("10.50.1.1", 3600); }), 0);
    EXPECT_GE(b.wait_status("10.50.1.1", AUTOBLOCK_STATUS_DENY, 5000), 0) << b.log();
    // The 20 entries from the stop plus the one added after it.
    EXPECT_EQ(b.lists("SELECT count(*) FROM AutoBlockIP WHERE Deny = 1"), "21");
    // The resumed member catches up on changes the daemons already got elsewhere; none may be
    // applied again.
    EXPECT_EQ(lists_when(b, "SELECT count(*), count(DISTINCT Entry) FROM AutoBlockFleetApplied", "21|21"), "21|21");
}

TEST(FleetRate, EntriesBeyondTheRateWaitAndAreNotDropped)
{
    Cluster cluster;
    Appliance b{"B", site(), cluster.endpoints(), "max_apply_per_minute=\"3\"\n"};
    ASSERT_TRUE(b.start());
    // Five revisions of another node (a node publishes its changes in
    // transactions of many, which are applied whole).
    const std::string value = vexosync::encode_value({fleettest::now() + 3600, fleettest::now(), {}});
    for (int i = 1; i <= 5; i++)
        ASSERT_TRUE(fleettest::put_raw(cluster.client(), fleettest::site_key(site(), "A", "10.80.0." + std::to_string(i)),
                                       value));
    ASSERT_GE(b.wait_status("10.80.0.3", AUTOBLOCK_STATUS_DENY, 5000), 0) << b.log();
    // Polls for up to 250 * 20 ms, 5 s, as the status may lag behind the applied entries.
    for (int i = 0; i < 250 && status_of(b)["waiting"] != 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status_of(b)["waiting"], 2);
    EXPECT_EQ(b.lists("SELECT count(*) FROM AutoBlockIP"), "3");
    // They wait in the store, not in the daemon: a restarted daemon has its
    // full minute again and applies them.
    ASSERT_EQ(b.stop(), 0);
    ASSERT_TRUE(b.start()) << b.log();
    EXPECT_GE(b.wait_status("10.80.0.5", AUTOBLOCK_STATUS_DENY, 5000), 0) << b.log();
    // The two waiting entries were applied and the first three were not applied again after the
    // restart.
    EXPECT_EQ(lists_when(b, "SELECT count(*), count(DISTINCT Entry) FROM AutoBlockFleetApplied", "5|5"), "5|5");
}

// A revision that waits for the rate is tried again on every pass: what it
// skips is logged and counted once, when it is applied.
TEST(FleetRate, SkippedEntriesOfARevisionThatWaitsAreCountedOnce)
{
    Cluster cluster;
    Appliance b{"B", site(), cluster.endpoints(), "max_apply_per_minute=\"60\"\n"};
    // No appliance runs as C, so nothing takes these keys out or repairs them.
    const std::string prefix = "/vexo/" + site() + "/nodes/C/";
    const std::string value = vexosync::encode_value({fleettest::now() + 600, fleettest::now(), {}});
    // Queued together by the first reconcile: one entry, then one revision of
    // a whole minute's entries and an unfit one, which waits for a token.
    ASSERT_TRUE(fleettest::put_raw(cluster.client(), prefix + "10.62.0.1", value));
    auto put = [](const std::string &key, const std::string &v) {
        return json{{"requestPut", {{"key", vexosync::base64_encode(key)}, {"value", vexosync::base64_encode(v)}}}};
    };
    // 60 good entries and one unfit one, 61 puts in a single transaction, so that they share one
    // revision.
    json ops = json::array();
    for (int i = 1; i <= 60; i++)
        ops.push_back(put(prefix + "10.62.1." + std::to_string(i), value));
    ops.push_back(put(prefix + "10.62.2.1", "not json"));
    // A transaction without a compare counts as succeeded, so its success list is carried out.
    ASSERT_TRUE(cluster.client().call("/v3/kv/txn", {{"success", ops}}).ok);
    ASSERT_TRUE(b.start()) << b.log();
    // Of 60 tokens the single entry takes one, and the remaining 59 are too few for a revision of
    // 60, which therefore goes through more than one pass.
    ASSERT_GE(b.wait_status("10.62.1.60", AUTOBLOCK_STATUS_DENY, 10000), 0) << b.log();
    // 1 + 60 entries; the unfit one counts as skipped, not as applied.
    for (int i = 0; i < 250 && status_of(b)["applied"] != 61; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status_of(b)["applied"], 61);
    EXPECT_EQ(status_of(b)["skipped"], 1);
    const std::string log = b.log(), line = "skipped 10.62.2.1 at revision";
    size_t lines = 0;
    // Each search starts one character after the last match, so every occurrence in the log is
    // counted.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << log;
}

} // namespace
