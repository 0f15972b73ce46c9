// Who may change the site's list: each node owns its keys, remote never
// removes local, hostile keys and forged reports stay harmless. One table of
// attacks, each with the sound outcome on both appliances; and a restart
// with the former layout in the store.
#include <chrono>
#include <fcntl.h>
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
using nlohmann::json;

// Only to be called while a test runs, since gtest has no current test otherwise. The name keeps
// the keys of each test under a site of their own.
std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
std::string key_of(const std::string &node, const std::string &entry)
{
    return "/vexo/" + site() + "/nodes/" + node + "/" + entry;
}
// A value as a node would publish it, recorded now. An expires of 0 never ends.
std::string value(int64_t expires) { return vexosync::encode_value({expires, fleettest::now(), {}}); }

// Takes the whole key, unlike a lookup by node and entry, so that a case can read any node's
// subtree. Null stands for an absent key and for a failed request alike.
json stored(Cluster &c, const std::string &key)
{
    auto a = c.client().call("/v3/kv/range", {{"key", vexosync::base64_encode(key)}});
    if (!a.ok || !a.body.contains("kvs"))
        return nullptr;
    return json::parse(vexosync::base64_decode(a.body["kvs"][0].value("value", "")), nullptr, false);
}

// Deletes past the daemons, straight in the store. etcd also answers ok when the key did not
// exist, so true does not prove that something was removed.
bool del_raw(Cluster &c, const std::string &key)
{
    return c.client().call("/v3/kv/deleterange", {{"key", vexosync::base64_encode(key)}}).ok;
}

// Waits up to timeoutMs for done(); the milliseconds it took or -1.
int wait_until(const std::function<bool()> &done, int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Taken before done() runs, so the result leaves out the last check's own time, and a
        // check that begins after the limit may still succeed. done() is called at least once,
        // even with a timeout of 0.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (done())
            return static_cast<int>(ms);
        if (ms > timeoutMs)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int status_on(const Appliance &x, const char *ip) { return x.run([&] { return VEXOAutoBlockIpStatus(ip); }); }
int denied_on(const Appliance &x, const char *ip) { return x.run([&] { return VEXOAutoBlockCheckDenied(ip); }); }

// Copies the tool to the appliance's own root as installed (root's, 4755),
// so that its unprivileged callers' reports go through it.
void install_tool(const Appliance &x)
{
    const std::string to = x.dir() + "/usr/vexo/bin/vexoautoblock";
    std::filesystem::copy_file(VEXOTEST_TOOL, to, std::filesystem::copy_options::overwrite_existing);
    // The owner is set before the mode because Linux clears the setuid bit of an executable when
    // its owner changes; the other way round the tool would lose it.
    ASSERT_EQ(::chown(to.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(to.c_str(), 04755), 0);
}

// Joins the results with or, so 0 means that all three reports succeeded.
int report_three(const char *ip)
{
    int rc = 0;
    for (int i = 0; i < 3; i++)
        rc |= VEXOAutoBlockFailLoginSetWithService(ip, "sshd");
    return rc;
}

// The cases run in order on the same two appliances, each on addresses of its own so that none
// disturbs another. Each outcome is checked twice: soon after its attack, and again at the end
// when later traffic has gone through.
TEST(FleetTrust, AttacksOnTheSitesListLeaveTheSoundOutcomeOnBothAppliances)
{
    // One case reports as an unprivileged user, so the test is skipped, before any etcd member
    // starts, where that is not possible.
    if (std::string why = vexotest::nobody_unusable_reason(); !why.empty())
        GTEST_SKIP() << why;
    // Without authentication etcd refuses none of the writes below, so the outcomes rest on what
    // the daemons do.
    Cluster cluster;
    Appliance a{"A", site(), cluster.endpoints()};
    Appliance b{"B", site(), cluster.endpoints()};
    install_tool(a);
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    // Taken once for the table. Values that end at t + 600 are still valid when they are read, so
    // their refusal cannot come from their age.
    const int64_t t = fleettest::now();
    // Both appliances must show the status in the same pass; one after the other could miss a
    // first one that turns back.
    auto on_both = [&](const char *ip, int want) {
        return wait_until([&] { return status_on(a, ip) == want && status_on(b, ip) == want; }, 8000) >= 0;
    };
    struct Case {
        const char *name;
        // An assertion that fails inside an attack ends only that attack; the loop goes on to
        // check the outcome and the next cases.
        std::function<void()> attack;
        std::function<bool()> sound; // holds within a few seconds, and after everything before it settled
    } cases[] = {
        {"an allow entry on B keeps A's block on A and A's key",
         [&] {
             // B must hold A's block before it adds the allow entry, so that the case changes an
             // applied remote entry and not an empty place.
             ASSERT_EQ(a.run([] { return fleettest::add_deny("10.90.1.1", 0); }), 0);
             ASSERT_GE(b.wait_status("10.90.1.1", AUTOBLOCK_STATUS_DENY, 8000), 0);
             ASSERT_EQ(b.run([] { return fleettest::add_allow("10.90.1.1"); }), 0);
         },
         [&] {
             // Each side keeps its own decision: A still denies and publishes, while B allows and
             // publishes nothing.
             return status_on(a, "10.90.1.1") == AUTOBLOCK_STATUS_DENY &&
                    status_on(b, "10.90.1.1") == AUTOBLOCK_STATUS_ALLOW &&
                    stored(cluster, key_of("A", "10.90.1.1")).is_object() &&
                    stored(cluster, key_of("B", "10.90.1.1")).is_null();
         }},
        {"a delete on A keeps B's own never-expiring block, on both",
         [&] {
             ASSERT_EQ(b.run([] { return fleettest::add_deny("10.90.2.1", 0); }), 0);
             ASSERT_GE(a.wait_status("10.90.2.1", AUTOBLOCK_STATUS_DENY, 8000), 0);
             ASSERT_EQ(a.run([] { return fleettest::del_entry("10.90.2.1"); }), 0);
         },
         [&] {
             // 1|0 is Deny = 1 and ExpireTime = 0: B's row and key are untouched, and A denies as
             // long as B's key says so.
             return status_on(a, "10.90.2.1") == AUTOBLOCK_STATUS_DENY &&
                    b.lists("SELECT Deny, ExpireTime FROM AutoBlockIP WHERE IP = '10.90.2.1'") == "1|0" &&
                    stored(cluster, key_of("B", "10.90.2.1")).value("expires", -1) == 0;
         }},
        {"a foreign delete of B's key is put back, and A keeps denying",
         [&] {
             ASSERT_EQ(b.run([] { return fleettest::add_deny("10.90.3.1", 3600); }), 0);
             ASSERT_GE(a.wait_status("10.90.3.1", AUTOBLOCK_STATUS_DENY, 8000), 0);
             ASSERT_TRUE(del_raw(cluster, key_of("B", "10.90.3.1")));
             // Put back within 2 s (bounded generously here).
             EXPECT_GE(wait_until([&] { return stored(cluster, key_of("B", "10.90.3.1")).is_object(); }, 5000), 0);
         },
         [&] { return on_both("10.90.3.1", AUTOBLOCK_STATUS_DENY); }},
        {"a foreign never-expiring deny in B's subtree is taken out everywhere",
         [&] { ASSERT_TRUE(fleettest::put_raw(cluster.client(), key_of("B", "10.90.4.1"), value(0))); },
         [&] {
             // B holds no such block itself, so the forged key has to go, and A must drop whatever
             // it took from it in the meantime.
             return stored(cluster, key_of("B", "10.90.4.1")).is_null() && on_both("10.90.4.1", AUTOBLOCK_STATUS_NONE);
         }},
        {"a foreign change of B's expiry is put back",
         [&] {
             // The genuine expiry is an hour away and the forged one is 0, never, so the two
             // cannot be confused below.
             ASSERT_EQ(b.run([] { return fleettest::add_deny("10.90.5.1", 3600); }), 0);
             ASSERT_GE(a.wait_status("10.90.5.1", AUTOBLOCK_STATUS_DENY, 8000), 0);
             ASSERT_TRUE(fleettest::put_raw(cluster.client(), key_of("B", "10.90.5.1"), value(0)));
         },
         [&] {
             // An expiry above 0 shows that B's own time is back in the store, and the equal time
             // in A's row shows that A followed it. The key is read once so that both checks see
             // the same value.
             const json v = stored(cluster, key_of("B", "10.90.5.1"));
             return v.is_object() && v.value("expires", int64_t{0}) > 0 &&
                    a.lists("SELECT ExpireTime FROM AutoBlockIP WHERE IP = '10.90.5.1'") ==
                        std::to_string(v.value("expires", int64_t{0}));
         }},
        {"IPv4-mapped networks wider than /8 are refused on both",
         [&] {
             ASSERT_TRUE(fleettest::put_raw(cluster.client(), key_of("C", "::ffff:128.0.0.0/97"), value(t + 600)));
             ASSERT_TRUE(fleettest::put_raw(cluster.client(), key_of("C", "::ffff:0.0.0.0/98"), value(t + 600)));
         },
         [&] {
             // One address from each range. This also holds before the keys reach the daemons, so
             // the second check, after the markers, is the one that counts.
             return denied_on(a, "128.1.2.3") == 0 && denied_on(b, "128.1.2.3") == 0 && denied_on(a, "20.1.2.3") == 0 &&
                    denied_on(b, "20.1.2.3") == 0;
         }},
        {"a key of the former layout is applied nowhere",
         [&] {
             // Lies beside nodes/ and names its node in the value, where the present layout has
             // the node in the key.
             ASSERT_TRUE(fleettest::put_raw(cluster.client(), "/vexo/" + site() + "/deny/10.90.7.1",
                                            "{\"expires\":0,\"recorded\":1,\"node\":\"A\"}"));
         },
         [&] { return on_both("10.90.7.1", AUTOBLOCK_STATUS_NONE); }},
        {"a local user's forged failed logins block on A only",
         [&] {
             // Runs as nobody within A's namespace, so the report goes through the setuid tool
             // installed above.
             ASSERT_EQ(a.run([] { return vexotest::run_as_nobody([] { return report_three("10.90.8.1"); }); }), 0);
             ASSERT_EQ(a.run([] { return report_three("10.90.8.2"); }), 0); // a root service's reports
         },
         [&] {
             return status_on(a, "10.90.8.1") == AUTOBLOCK_STATUS_DENY &&
                    status_on(b, "10.90.8.1") == AUTOBLOCK_STATUS_NONE &&
                    stored(cluster, key_of("A", "10.90.8.1")).is_null() &&
                    status_on(b, "10.90.8.2") == AUTOBLOCK_STATUS_DENY;
         }},
    };
    for (const Case &c : cases) {
        // Names the case in each failure reported from its attack or its wait.
        SCOPED_TRACE(c.name);
        c.attack();
        EXPECT_GE(wait_until(c.sound, 8000), 0) << a.log() << b.log();
    }
    // Markers from both: once each is denied on the other, everything before
    // them has been applied, and no outcome may have turned since.
    ASSERT_EQ(a.run([] { return fleettest::add_deny("10.90.99.1", 3600); }), 0);
    ASSERT_EQ(b.run([] { return fleettest::add_deny("10.90.99.2", 3600); }), 0);
    ASSERT_TRUE(on_both("10.90.99.1", AUTOBLOCK_STATUS_DENY) && on_both("10.90.99.2", AUTOBLOCK_STATUS_DENY));
    // Catches an outcome that held at first and was undone by a later change, and those that held
    // only because nothing had arrived yet.
    for (const Case &c : cases)
        EXPECT_TRUE(c.sound()) << c.name;
    const std::string log = b.log(), repaired = "repaired " + key_of("B", "10.90.3.1");
    EXPECT_NE(log.find(repaired), std::string::npos) << log;
    // Searches on from just after the first match; a second one would mean that the repair was
    // repeated or logged twice.
    EXPECT_EQ(log.find(repaired, log.find(repaired) + 1), std::string::npos) << "logged once per repair";
}

TEST(FleetTrust, RestartWithTheFormerLayoutSharesNothingOfItUntilMigrated)
{
    Cluster cluster;
    const std::string old = "/vexo/" + site() + "/deny/";
    // Written before either daemon starts, so both find the former key already in the store.
    ASSERT_TRUE(fleettest::put_raw(cluster.client(), old + "10.91.0.1", "{\"expires\":0,\"recorded\":1,\"node\":\"B\"}"));
    Appliance a{"A", site(), cluster.endpoints()};
    Appliance b{"B", site(), cluster.endpoints()};
    // A's own entry from before the upgrade.
    ASSERT_EQ(a.run([] { return fleettest::add_deny("10.91.0.2", 3600); }), 0);
    ASSERT_TRUE(a.start()) << a.log();
    ASSERT_TRUE(b.start()) << b.log();
    EXPECT_GE(b.wait_status("10.91.0.2", AUTOBLOCK_STATUS_DENY, 8000), 0) << b.log();
    EXPECT_EQ(status_on(b, "10.91.0.1"), AUTOBLOCK_STATUS_NONE);
    EXPECT_NE(a.log().find("run vexoautoblock-syncd --migrate"), std::string::npos) << a.log();

    const pid_t migration = a.run_async([] {
        // Discards the migration's standard output. The copy made by dup2 does not inherit
        // close-on-exec, so it stays open in the new program while the original descriptor closes.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        execl(VEXO_BUILD_DIR "/bin/vexoautoblock-syncd", "vexoautoblock-syncd", "--migrate", nullptr);
        // Reached only when execl fails; reap() then gives 127 and the check below fails.
        return 127;
    });
    EXPECT_EQ(Appliance::reap(migration), 0);
    // The range ends at the first key after the prefix, so it covers every key of the former
    // layout in this site.
    auto gone = cluster.client().call("/v3/kv/range", {{"key", vexosync::base64_encode(old)},
                                                       {"range_end", vexosync::base64_encode(vexosync::prefix_end(old))}});
    // Without this check a failed request, which has no kvs either, would pass for an empty range.
    ASSERT_TRUE(gone.ok);
    EXPECT_FALSE(gone.body.contains("kvs")) << "the former keys are removed";
    // The migration removes the former keys only; what A publishes in its own subtree has to
    // survive it.
    EXPECT_TRUE(stored(cluster, key_of("A", "10.91.0.2")).is_object());
}

} // namespace
