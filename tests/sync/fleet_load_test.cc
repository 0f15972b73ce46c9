// The fleet under load: one node's flood does not hold up another node's
// block, and daemons killed at any point leave every applied entry with its
// row of the applied changes and none applied twice.
#include <chrono>
#include <csignal>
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

std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

TEST(FleetLoad, FloodFromOneNodeDelaysAnotherNodesBlockByLittle)
{
    Cluster cluster;
    Appliance a{"A", site(), cluster};
    // A budget below the flood, so the flood is seen waiting for it.
    Appliance b{"B", site(), cluster, "max_apply_per_minute=\"6000\"\n"};
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    const std::string value = vexosync::encode_value({fleettest::now() + 3600, fleettest::now(), {}});
    std::vector<std::pair<std::string, std::string>> flood;
    for (int i = 0; i < 30000; i++)
        flood.emplace_back(fleettest::site_key(site(), "C", "10." + std::to_string(100 + i / 65536) + "." +
                                                              std::to_string(i / 256 % 256) + "." +
                                                              std::to_string(i % 256)),
                           value);
    ASSERT_TRUE(fleettest::put_many(cluster.client(), flood));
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
        ASSERT_EQ(a.run([&] {
            for (int i = round * total / 6; i < (round + 1) * total / 6; i++)
                if (fleettest::add_deny(("10.70." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str(),
                                        3600) != 0)
                    return 1;
            return 0;
        }), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        Appliance &victim = round % 3 == 2 ? a : b;
        victim.kill9();
        ASSERT_TRUE(victim.start()) << victim.log();
    }
    const std::string last = "10.70." + std::to_string((total - 1) / 250) + "." + std::to_string((total - 1) % 250 + 1);
    ASSERT_GE(b.wait_status(last, AUTOBLOCK_STATUS_DENY, 20000), 0) << b.log();
    for (int i = 0; i < 500 && b.lists("SELECT count(*) FROM AutoBlockIP WHERE Deny = 1") != std::to_string(total); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

} // namespace
