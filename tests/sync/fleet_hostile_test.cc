// What a writer of the store can send an appliance: values and keys that are
// not entries, values of megabytes, floods of junk. Each is skipped before it
// costs much, and the good entries among them still arrive.
#include <chrono>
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

std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

json status_of(const Appliance &a) { return json::parse(a.status(), nullptr, false); }

std::string value(int64_t expires) { return vexosync::encode_value({expires, fleettest::now(), {}}); }

std::string key(const std::string &entry) { return fleettest::site_key(site(), "C", entry); }

// Waits until the daemon's status field reaches want (60 s at most); its last value.
json status_when(const Appliance &a, const char *field, int64_t want)
{
    json got;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        got = status_of(a)[field];
        if (got == want)
            break;
    }
    return got;
}

size_t lines_with(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

TEST(FleetHostile, ValuesAndKeysThatAreNoEntriesAreSkipped)
{
    Cluster cluster;
    Appliance b{"B", site(), cluster};
    ASSERT_TRUE(b.start()) << b.log();
    const int64_t t = fleettest::now();
    const std::string padded = "{\"expires\":0,\"recorded\":1,\"pad\":\"" + std::string(1100, 'x') + "\"}";
    const std::pair<std::string, std::string> hostile[] = {
        {"10.60.0.1", "not json"},
        {"10.60.0.2", "{\"expires\":\"soon\",\"recorded\":1}"},
        {"10.60.0.3", value(t - 10)},
        {"10.60.0.4", value(t + 366 * 86400)},
        {"10.60.0.5", padded},
        {"10.60.0.6", "{\"expires\":0}"},
        {"10.60.0.7", "[0,1]"},
        {"10.60.0.8", "{\"expires\":0,\"recorded\":1.5}"},
        {"999.1.2.3", value(0)},
        {"127.0.0.1", value(0)},
        {"::1", value(0)},
        {"0.0.0.0/0", value(0)},
        {"10.0.0.0/4", value(0)},
        {"2001::/8", value(0)},
        {"10.60.0.0/33", value(0)},
        {std::string(300, '1'), value(0)},
    };
    for (const auto &[entry, v] : hostile)
        ASSERT_TRUE(fleettest::put_raw(cluster.client(), key(entry), v));
    // Fields this version does not know are ignored.
    ASSERT_TRUE(fleettest::put_raw(cluster.client(), key("10.60.0.9"),
                                   "{\"expires\":" + std::to_string(t + 600) + ",\"recorded\":1,\"reason\":\"new\"}"));
    ASSERT_GE(b.wait_status("10.60.0.9", AUTOBLOCK_STATUS_DENY, 5000), 0) << b.log();
    EXPECT_EQ(status_when(b, "skipped", std::size(hostile)), std::size(hostile)) << b.log();
    EXPECT_EQ(b.lists("SELECT group_concat(IP) FROM AutoBlockIP"), "10.60.0.9");
    EXPECT_EQ(status_of(b)["applied"], 1);
    EXPECT_NE(b.log().find("skipped 10.60.0.1 at revision"), std::string::npos) << b.log();
}

// Values of more than a megabyte each, behind a compaction: the reconcile's
// pages are cut to what fits, so the entries among them are still applied.
TEST(FleetHostile, HugeValuesBehindACompactionDoNotStallTheReconcile)
{
    Cluster cluster;
    Appliance b{"B", site(), cluster};
    ASSERT_TRUE(b.start()) << b.log();
    ASSERT_EQ(b.stop(), 0);
    const std::string huge(1200 * 1024, 'x');
    for (int i = 0; i < 12; i++)
        ASSERT_TRUE(fleettest::put_raw(cluster.client(), key("10.61.0." + std::to_string(i + 1)), huge));
    ASSERT_TRUE(fleettest::put_raw(cluster.client(), key("10.61.1.1"), value(fleettest::now() + 600)));
    ASSERT_TRUE(fleettest::put_raw(cluster.client(), key("10.61.0.13"), huge));
    auto r = cluster.client().call("/v3/kv/range", {{"key", vexosync::base64_encode("/")}});
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(cluster.client()
                    .call("/v3/kv/compaction", {{"revision", r.body["header"]["revision"]}, {"physical", true}})
                    .ok);
    ASSERT_TRUE(b.start()) << b.log();
    EXPECT_GE(b.wait_status("10.61.1.1", AUTOBLOCK_STATUS_DENY, 20000), 0) << b.log();
    EXPECT_EQ(status_when(b, "skipped", 13), 13) << b.log();
    EXPECT_NE(b.log().find("a page too large"), std::string::npos) << b.log();
}

// 50 000 junk keys cost a few log lines, each with its count.
TEST(FleetHostile, FloodOfJunkKeysIsLoggedAsCounts)
{
    Cluster cluster;
    Appliance b{"B", site(), cluster};
    ASSERT_TRUE(b.start()) << b.log();
    std::vector<std::pair<std::string, std::string>> junk;
    for (int i = 0; i < 50000; i++)
        junk.emplace_back(key("junk-" + std::to_string(i)), value(0));
    ASSERT_TRUE(fleettest::put_many(cluster.client(), junk));
    ASSERT_TRUE(fleettest::put_raw(cluster.client(), key("10.63.0.1"), value(fleettest::now() + 600)));
    ASSERT_GE(b.wait_status("10.63.0.1", AUTOBLOCK_STATUS_DENY, 60000), 0) << b.log();
    EXPECT_EQ(status_when(b, "skipped", 50000), 50000);
    const std::string log = b.log();
    EXPECT_LT(lines_with(log, "skipped"), 100u) << log.substr(0, 4000);
    EXPECT_NE(log.find(" entries in "), std::string::npos) << log.substr(0, 4000);
    EXPECT_NE(log.find(": not an address (last: junk-"), std::string::npos) << log.substr(0, 4000);
}

} // namespace
