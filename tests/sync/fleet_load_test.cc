// The fleet under load: one node's flood does not hold up another node's
// block, the status stays fresh and true, and daemons killed at any point leave every applied entry with its
// row of the applied changes and none applied twice.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <thread>

#include "fleet_support.h"
#include "remote_entry.h"
#include "vexoautoblock.h"

namespace {

using fleettest::Appliance;
using fleettest::Cluster;
using fleettest::status_of;
using nlohmann::json;

std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// n entries of node, an hour long, as its daemon would have published them.
std::vector<std::pair<std::string, std::string>> flood_of(const std::string &node, int n)
{
    const std::string value = vexosync::encode_value({fleettest::now() + 3600, fleettest::now(), {}});
    std::vector<std::pair<std::string, std::string>> flood;
    for (int i = 0; i < n; i++)
        flood.emplace_back(fleettest::site_key(site(), node, "10." + std::to_string(100 + i / 65536) + "." +
                                                                 std::to_string(i / 256 % 256) + "." +
                                                                 std::to_string(i % 256)),
                           value);
    return flood;
}

TEST(FleetLoad, FloodFromOneNodeDelaysAnotherNodesBlockByLittle)
{
    Cluster cluster;
    Appliance a{"A", site(), cluster};
    // A budget below the flood, so the flood is seen waiting for it.
    Appliance b{"B", site(), cluster, "max_apply_per_minute=\"6000\"\n"};
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    ASSERT_TRUE(fleettest::put_many(cluster.client(), flood_of("C", 30000)));
    ASSERT_EQ(a.run([] { return fleettest::add_deny("192.0.2.77", 3600); }), 0);
    // The bound is generous for a loaded machine with sanitizers (the flood's
    // 30 000 events are read there too); without a budget per node the block
    // would wait the five minutes the flood needs. The strict figure is the
    // benchmark's.
    const int ms = b.wait_status("192.0.2.77", AUTOBLOCK_STATUS_DENY, 40000);
    ASSERT_GE(ms, 0) << b.log();
    EXPECT_LE(ms, 30000);
    RecordProperty("delay_ms", ms);
    // The flood waits for its own node's budget, not dropped.
    EXPECT_LT(std::stoll(b.lists("SELECT count(*) FROM AutoBlockRemote WHERE Node = 'C'")), 30000);
}

// A time of the status, 0 for never.
int64_t time_of(const json &s, const char *name) { return s[name].is_number() ? s[name].get<int64_t>() : 0; }

// While both daemons apply a flood and A publishes a bulk add that etcd first
// refuses (its space alarm raised, as when its quota is full), every status
// read is fresh and tells what is so: the unpublished changes, etcd's own
// message, the parts per node as the lists hold them, the last publish.
TEST(FleetLoad, StatusStaysFreshAndTrueUnderLoad)
{
    Cluster cluster;
    const std::string budget = "max_apply_per_minute=\"6000\"\n"; // the flood outlasts the test
    Appliance a{"A", site(), cluster, budget};
    Appliance b{"B", site(), cluster, budget};
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    ASSERT_TRUE(fleettest::put_many(cluster.client(), flood_of("C", 20000)));

    int64_t oldest = 0; // the largest age of a status read meanwhile, in seconds
    bool counting = true;
    auto status = [&](const Appliance &x) {
        json s = status_of(x);
        if (s["updated"].is_number())
            oldest = std::max(oldest, counting ? fleettest::now() - s["updated"].get<int64_t>() : 0);
        else
            oldest = counting ? 1000 : oldest;
        return s;
    };
    auto until = [&](const Appliance &x, const std::function<bool(const json &)> &done) {
        json s;
        for (int i = 0; i < 600 && !done(s = status(x)); i++) {
            status(x.dir() == a.dir() ? b : a);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    };
    vexosync::Answer r = cluster.client().call("/v3/kv/range", {{"key", vexosync::base64_encode("/")}});
    ASSERT_TRUE(r.ok) << r.error();
    const json alarm = {{"memberID", r.body["header"]["member_id"]}, {"alarm", "NOSPACE"}};
    json on = alarm;
    on["action"] = "ACTIVATE";
    ASSERT_TRUE(cluster.client().call("/v3/maintenance/alarm", on).ok);
    static constexpr int kBulk = 2000;
    // A's apply waits for this transaction of the library (seconds with
    // sanitizers), and its status is as old as that: counted again once A has
    // written one since.
    counting = false;
    ASSERT_EQ(a.run([] {
        VLIBCSzList *list = VLIBCSzListAlloc(kBulk);
        for (int i = 0; i < kBulk; i++)
            VLIBCSzListPush(&list, ("10.90." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str());
        const int rc = VEXOAutoBlockIPListAdd(list, static_cast<int>(fleettest::now() + 3600), 1, 1);
        VLIBCSzListFree(list);
        return rc;
    }), 0);
    const int64_t wrote = fleettest::now();
    until(a, [&](const json &s) { return time_of(s, "updated") >= wrote; });
    counting = true;
    json s = until(a, [](const json &s) { return s["last_error"].is_object() && s["unpublished"] == kBulk; });
    EXPECT_EQ(s["unpublished"], kBulk) << s;
    EXPECT_NE(s["last_error"].value("message", "").find("mvcc: database space exceeded"), std::string::npos) << s;

    json off = alarm;
    off["action"] = "DEACTIVATE";
    const int64_t disarmed = fleettest::now();
    ASSERT_TRUE(cluster.client().call("/v3/maintenance/alarm", off).ok);
    s = until(a, [](const json &s) { return s["unpublished"] == 0; });
    EXPECT_EQ(s["unpublished"], 0) << s;
    EXPECT_GE(s["published"].get<int64_t>(), kBulk) << s;
    EXPECT_GE(time_of(s, "last_publish"), disarmed) << s;

    // Parts per node: between the lists' count before the status was made
    // and theirs after it was read (the status counts at most once a second).
    const int64_t before = std::stoll(b.lists("SELECT count(*) FROM AutoBlockRemote WHERE Node = 'C'"));
    const int64_t counted = fleettest::now();
    until(b, [&](const json &) { return fleettest::now() - counted >= 3; });
    s = status(b);
    const int64_t after = std::stoll(b.lists("SELECT count(*) FROM AutoBlockRemote WHERE Node = 'C'"));
    ASSERT_TRUE(s["nodes"].contains("C")) << s;
    EXPECT_LE(before, s["nodes"]["C"].get<int64_t>()) << s;
    EXPECT_LE(s["nodes"]["C"].get<int64_t>(), after) << s;
    EXPECT_LT(after, 20000) << "the flood was still being applied";
    EXPECT_GE(time_of(s, "last_apply"), disarmed) << s;
    // A second of staleness, read in whole seconds, plus one for a loaded machine.
    EXPECT_LE(oldest, 2);
    RecordProperty("oldest_status_s", static_cast<int>(oldest));
}

// The i-th entry of the kill tests' stream.
std::string streamed(int i) { return "10.70." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Denies the stream's entries from up to to, as an administrator of a adds them.
int deny_stream(const Appliance &a, int from, int to)
{
    return a.run([&] {
        for (int i = from; i < to; i++)
            if (fleettest::add_deny(streamed(i).c_str(), 3600) != 0)
                return 1;
        return 0;
    });
}

// After kills of A's and B's daemons: B denies all total entries of A's
// stream, each applied entry has its row of the applied changes, none
// applied twice, and B holds A's parts.
void expect_stream_applied_once(const Appliance &b, int total)
{
    ASSERT_GE(b.wait_status(streamed(total - 1), AUTOBLOCK_STATUS_DENY, 20000), 0) << b.log();
    fleettest::lists_when(b, "SELECT count(*) FROM AutoBlockIP WHERE Deny = 1", std::to_string(total));
    EXPECT_EQ(b.lists("SELECT count(*) FROM AutoBlockIP WHERE Deny = 1"), std::to_string(total)) << b.log();
    EXPECT_EQ(b.lists("SELECT count(*) FROM AutoBlockIP WHERE Deny = 1 AND IP NOT IN "
                      "(SELECT Entry FROM AutoBlockFleetApplied)"),
              "0")
        << "every applied entry has its row";
    EXPECT_EQ(b.lists("SELECT count(*) FROM (SELECT Revision, Entry FROM AutoBlockFleetApplied GROUP BY Node, "
                      "Revision, Entry HAVING count(*) > 1)"),
              "0")
        << "no change applied twice";
    EXPECT_EQ(b.lists("SELECT count(*) FROM AutoBlockRemote WHERE Node = 'A'"), std::to_string(total));
}

TEST(FleetLoad, DaemonsKilledAtRandomPointsLoseNothingAndApplyNothingTwice)
{
    Cluster cluster;
    Appliance a{"A", site(), cluster};
    Appliance b{"B", site(), cluster};
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    std::mt19937 random(static_cast<unsigned>(fleettest::now()));
    const int total = 300;
    // Kills of both daemons while the stream runs: between the library's
    // commit and the journal's, between an etcd write and the cursor saved,
    // wherever they fall.
    for (int round = 0; round < 6; round++) {
        ASSERT_EQ(deny_stream(a, round * total / 6, (round + 1) * total / 6), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        Appliance &victim = round % 3 == 2 ? a : b;
        victim.kill9();
        ASSERT_TRUE(victim.start()) << victim.log();
    }
    expect_stream_applied_once(b, total);
}

// The same kills, each exactly at one boundary of the daemons' work, by the
// preloaded killer (tests/sync/kill_at): the third time the boundary is
// passed, so within the stream.
TEST(FleetLoad, DaemonsKilledAtEachBoundaryLoseNothingAndApplyNothingTwice)
{
#if defined(VEXO_SANITIZED)
    // The killer comes before the sanitizer's runtime in the daemon's libraries.
    const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
#else
    const std::string asan;
#endif
    struct Case {
        const char *at; // VEXOTEST_KILL_AT
        bool victimIsA;
        const char *said; // the killer's line in the victim's log
    };
    const Case cases[] = {
        // B's apply committed in the library, its journal not yet.
        {"commit", false, "SIGKILL at commit"},
        // A's publish written in etcd, its answer not yet read.
        {"txn", true, "SIGKILL at txn"},
        // A's journal transaction after a publish, before its change id is stored.
        {"cursor", true, "SIGKILL at cursor (armed by a txn)"},
        // B's journal transaction after an apply, before its revision is stored.
        {"cursor", false, "SIGKILL at cursor (armed by a commit)"},
    };
    Cluster cluster;
    for (const Case &c : cases) {
        // A site of each case's own on the one cluster.
        const std::string where = std::string(c.at) + (c.victimIsA ? "-on-A" : "-on-B");
        SCOPED_TRACE(where);
        Appliance a{"A", "killed-" + where, cluster};
        Appliance b{"B", "killed-" + where, cluster};
        Appliance &victim = c.victimIsA ? a : b;
        std::vector<std::string> env = {"LD_PRELOAD=" VEXOTEST_KILL_AT_LIB, std::string("VEXOTEST_KILL_AT=") + c.at,
                                        "VEXOTEST_KILL_AFTER=3"};
        if (!asan.empty())
            env.push_back(asan);
        victim.set_environment(env);
        ASSERT_TRUE(a.start()) << a.log();
        ASSERT_TRUE(b.start()) << b.log();
        // In rounds, so the daemons pass each boundary many times.
        const int total = 300, rounds = 10;
        for (int round = 0; round < rounds; round++) {
            ASSERT_EQ(deny_stream(a, round * total / rounds, (round + 1) * total / rounds), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ASSERT_EQ(victim.exited_within(20000), 128 + SIGKILL) << victim.log();
        const int64_t before = std::stoll(b.lists("SELECT count(*) FROM AutoBlockRemote WHERE Node = 'A'"));
        EXPECT_LT(before, total) << "killed after the stream";
        EXPECT_NE(victim.log().find(c.said), std::string::npos) << victim.log();
        victim.set_environment({});
        ASSERT_TRUE(victim.start()) << victim.log();
        expect_stream_applied_once(b, total);
    }
}

} // namespace
