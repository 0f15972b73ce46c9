// etcd's authentication as the fleet uses it: one user and role per node,
// tokens renewed when etcd drops them, and the warning about a store that
// anyone may write.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "fleet_support.h"
#include "support/sandbox.h"

namespace {

using fleettest::Appliance;
using fleettest::Cluster;
using nlohmann::json;
using vexosync::base64_encode;

// The running test's name serves as the site, so each test has keys of its own, such as
// /vexo/EachNodeWritesOnlyItsOwnSubtree/nodes/A/.
std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// With false as the last argument, text that is not JSON gives a discarded value where parse would
// otherwise throw.
json status_of(const Appliance &a) { return json::parse(a.status(), nullptr, false); }

// A client of cluster logged in as user.
vexosync::Settings login_settings(Cluster &cluster, const std::string &user, const std::string &password)
{
    vexosync::Settings s;
    s.endpoints = {cluster.endpoint(0), cluster.endpoint(1), cluster.endpoint(2)};
    s.username = user;
    s.password = password;
    return s;
}

// Keeps a client together with the settings it is built from.
struct Login {
    Login(Cluster &cluster, const std::string &user, const std::string &password)
        : settings(login_settings(cluster, user, password))
    {
    }
    vexosync::Answer put(const std::string &key)
    {
        // etcd's JSON interface takes keys and values in base64. The value does not matter to
        // these tests, which look at whether the write is let through.
        return client.call("/v3/kv/put", {{"key", base64_encode(key)}, {"value", base64_encode("{}")}});
    }
    // Must stay above client: members are initialized in the order they are declared, and client
    // is built from settings.
    vexosync::Settings settings;
    vexosync::EtcdClient client{settings};
};

TEST(FleetAuth, EachNodeWritesOnlyItsOwnSubtree)
{
    Cluster cluster({}, true);
    const std::string prefix = "/vexo/" + site() + "/";
    // add_node_user returns the new user's password, which goes straight into the login.
    Login a(cluster, "A", cluster.add_node_user(site(), "A"));
    cluster.add_node_user(site(), "B");
    struct {
        const char *what;
        std::string key;
        bool allowed;
    } writes[] = {
        {"own subtree", prefix + "nodes/A/192.0.2.1", true},
        {"another node's subtree", prefix + "nodes/B/192.0.2.1", false},
        {"a node named like a prefix of it", prefix + "nodes/AB/192.0.2.1", false},
        {"the site outside nodes/", prefix + "deny/192.0.2.1", false},
        {"another site", "/vexo/other/nodes/A/192.0.2.1", false},
    };
    for (const auto &w : writes) {
        vexosync::Answer r = a.put(w.key);
        EXPECT_EQ(r.ok, w.allowed) << w.what << ": " << r.error();
        if (!w.allowed) {
            // The reason is checked too, so a write that failed for some other cause, such as an
            // unreachable endpoint, does not pass as a denial.
            EXPECT_NE(r.error().find("permission denied"), std::string::npos) << w.what << ": " << r.error();
        }
    }
    // etcd's range_end is exclusive: from "nodes/B/" up to "nodes/C" takes in every key below
    // nodes/B/.
    vexosync::Answer del = a.client.call("/v3/kv/deleterange", {{"key", base64_encode(prefix + "nodes/B/")},
                                                                 {"range_end", base64_encode(prefix + "nodes/C")}});
    EXPECT_FALSE(del.ok) << "a delete across another node's subtree";
    vexosync::Answer read = a.client.call("/v3/kv/range", {{"key", base64_encode(prefix)},
                                                           {"range_end", base64_encode(vexosync::prefix_end(prefix))}});
    EXPECT_TRUE(read.ok) << read.error();
    // The node may read the whole site, and finds one key: of the five writes only the first was
    // stored. etcd's JSON gives 64-bit numbers as strings and leaves out zeros, hence the "0"
    // default.
    EXPECT_EQ(read.body.value("count", "0"), "1");

    Login wrong(cluster, "A", "not the password");
    // The login is the correct user with a wrong password, so the refusal must speak of
    // authentication and not of a permission.
    vexosync::Answer refused = wrong.put(prefix + "nodes/A/192.0.2.2");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error().find("authentication"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("not the password"), std::string::npos) << "the password is never shown";
    EXPECT_FALSE(a.client.answers_without_token(prefix));
}

TEST(FleetAuth, DaemonsLogInAndRenewTheirTokens)
{
    Cluster cluster({}, true);
    Appliance a{"A", site(), cluster};
    ASSERT_TRUE(a.start()) << a.log();
    json s = status_of(a);
    EXPECT_EQ(s["auth"], "password");
    EXPECT_FALSE(s.contains("warning")) << s;
    std::string password = vexotest::read_file(a.dir() + "/etc/vexoautoblock-sync.password");
    // The file's last character is not part of the password. It is dropped so that the login and
    // the log search below use the bare text.
    password.pop_back();
    ASSERT_FALSE(password.empty());
    // A token etcd no longer knows: what a restarted or failed-over member
    // answers. The client logs in again and the request goes through.
    Login asA(cluster, "A", password);
    // This first write makes the client log in, so it holds a token before authentication is
    // switched off and on.
    ASSERT_TRUE(asA.put("/vexo/" + site() + "/nodes/A/198.51.100.1").ok);
    ASSERT_TRUE(cluster.client().call("/v3/auth/disable", json::object()).ok);
    vexosync::Answer en = cluster.client().call("/v3/auth/enable", json::object());
    ASSERT_TRUE(en.ok) << en.error() << en.body;
    // The same client object is used again, still holding the token from before the switch; a new
    // Login would not test the renewal.
    vexosync::Answer again = asA.put("/vexo/" + site() + "/nodes/A/198.51.100.2");
    EXPECT_TRUE(again.ok) << again.error();
    EXPECT_EQ(a.log().find(password), std::string::npos) << "the password is never logged";
    EXPECT_EQ(a.stop(), 0);
}

TEST(FleetAuth, StoreWithoutAuthenticationIsReportedOpen)
{
    // Built without the arguments the other tests pass, so this store asks for no login.
    Cluster cluster;
    Appliance a{"A", site(), cluster};
    ASSERT_TRUE(a.start()) << a.log();
    json s = status_of(a);
    EXPECT_EQ(s["auth"], "none");
    EXPECT_EQ(s.value("warning", ""), "the endpoint answers requests made without a token");
    // The warning must reach the log as well as the status answer.
    EXPECT_NE(a.log().find("answers requests made without a token"), std::string::npos) << a.log();
}

} // namespace
