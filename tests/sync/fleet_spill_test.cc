// What waits for the apply beyond the few changes a queue keeps in memory
// waits in the daemon's spill file: in order, nothing lost when the daemon
// dies with it full, and the file taken only as root's own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fleet_support.h"
#include "remote_entry.h"
#include "support/sandbox.h"
#include "vexoautoblock.h"

namespace {

using fleettest::Appliance;
using fleettest::Cluster;
using fleettest::site;

std::string address(int i) { return "10.80." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Checks done in this process until it holds; false after the bound.
bool eventually(const std::function<bool()> &done, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using fleettest::lists_when;

// B misses 2 150 changes of C while stopped: puts, then deletes of some of
// them, then puts of some of those again with another expiry. Resumed on a
// budget that lets only part of them through, the rest waits, most of it in
// the file; B is killed then and resumed with an open budget. Applied out of
// order, a delete would win over the put after it, or a put be passed over
// as older than a change applied before it.
TEST(FleetSpill, QueueLongerThanItsHeadKeepsItsOrderAcrossAKill)
{
    Cluster cluster;
    Appliance b{"B", site(), cluster, "max_apply_per_minute=\"1500\"\n"};
    ASSERT_TRUE(b.start()) << b.log();
    // A revision mark of B's to resume from.
    const int64_t first = fleettest::now() + 3600, second = fleettest::now() + 7200;
    ASSERT_TRUE(fleettest::put_raw(cluster.client(), fleettest::site_key(site(), "C", "10.81.0.1"),
                                   vexosync::encode_value({first, fleettest::now(), {}})));
    ASSERT_GE(b.wait_status("10.81.0.1", AUTOBLOCK_STATUS_DENY, 10000), 0) << b.log();
    ASSERT_EQ(b.stop(), 0);

    std::vector<std::pair<std::string, std::string>> puts, again;
    for (int i = 0; i < 2000; i++)
        puts.emplace_back(fleettest::site_key(site(), "C", address(i)), vexosync::encode_value({first, fleettest::now(), {}}));
    for (int i = 0; i < 50; i++)
        again.emplace_back(puts[i].first, vexosync::encode_value({second, fleettest::now(), {}}));
    ASSERT_TRUE(fleettest::put_many(cluster.client(), puts));
    nlohmann::json deletes = nlohmann::json::array();
    for (int i = 0; i < 100; i++)
        deletes.push_back({{"request_delete_range", {{"key", vexosync::base64_encode(puts[i].first)}}}});
    ASSERT_TRUE(cluster.client().call("/v3/kv/txn", {{"success", deletes}}).ok);
    ASSERT_TRUE(fleettest::put_many(cluster.client(), again));

    ASSERT_TRUE(b.start()) << b.log();
    // The budget's first 1 500 go through; more than a queue's head waits.
    int64_t waited = 0;
    ASSERT_TRUE(eventually([&] {
        waited = std::max(waited, fleettest::status_of(b)["waiting"].get<int64_t>());
        return std::stoll(b.lists("SELECT count(*) FROM AutoBlockFleetApplied")) >= 1000;
    }, 30)) << b.log();
    EXPECT_GT(waited, 1024);
    b.kill9();
    vexotest::write_file(b.dir() + "/etc/vexoautoblock-sync.conf",
                         vexotest::read_file(b.dir() + "/etc/vexoautoblock-sync.conf") +
                             "max_apply_per_minute=\"1000000\"\n");
    ASSERT_TRUE(b.start()) << b.log();

    EXPECT_EQ(lists_when(b, "SELECT count(*) FROM AutoBlockRemote WHERE Node = 'C'", "1951"), "1951") << b.log();
    EXPECT_EQ(lists_when(b, "SELECT count(*) FROM AutoBlockIP WHERE ExpireTime = " + std::to_string(second), "50"),
              "50");
    EXPECT_EQ(b.lists("SELECT count(*) FROM AutoBlockIP WHERE IP IN ('" + address(50) + "', '" + address(99) + "')"),
              "0");
    EXPECT_EQ(b.lists("SELECT count(*) FROM (SELECT 1 FROM AutoBlockFleetApplied GROUP BY Node, Revision, Entry "
                      "HAVING count(*) > 1)"),
              "0")
        << "no change applied twice";
    EXPECT_EQ(fleettest::status_of(b)["waiting"], 0);
}

// The spill file is emptied at each start: one that is not root's own
// regular file is refused, and a link's target is left alone.
TEST(FleetSpill, SpillFileThatIsNotRootsOwnIsRefused)
{
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a symbolic link" : "a file of nobody's");
        Appliance b{"B", site(), "http://127.0.0.1:9"};
        const std::string dir = b.dir() + "/var/lib/vexo";
        std::filesystem::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        const std::string spill = dir + "/spill.db", target = b.dir() + "/kept";
        vexotest::write_file(target, "kept");
        if (link) {
            ASSERT_EQ(::symlink(target.c_str(), spill.c_str()), 0);
        } else {
            vexotest::write_file(spill, "");
            ASSERT_EQ(::chown(spill.c_str(), 65534, 65534), 0);
        }
        ASSERT_TRUE(b.spawn());
        int rc = -1;
        ASSERT_TRUE(eventually([&] { return (rc = b.exited()) >= 0; }, 10));
        EXPECT_EQ(rc, 73) << b.log();
        EXPECT_NE(b.log().find("spill.db"), std::string::npos) << b.log();
        EXPECT_EQ(vexotest::read_file(target), "kept");
    }
}

} // namespace
