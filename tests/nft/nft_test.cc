// The packet filter daemon against a real kernel: an appliance and a client
// in network namespaces of the test's own, the lists changed through the
// library (and by hand), and TCP connections that must open or fail.
#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>

#include "nft_support.h"
#include "support/sandbox.h"

namespace {

using nfttest::NetLab;
using nlohmann::json;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

int list_call(const char *item, int (*call)(VLIBCSzList *, int32_t, int), int32_t expire, int deny)
{
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&list, item);
    const int rc = call(list, expire, deny);
    VLIBCSzListFree(list);
    return rc;
}

int add_address(const char *ip, int seconds, int deny)
{
    return list_call(
        ip, [](VLIBCSzList *l, int32_t e, int d) { return VEXOAutoBlockIPListAdd(l, e, d, 1); },
        seconds == 0 ? 0 : static_cast<int32_t>(now() + seconds), deny);
}

int add_network(const char *net, int seconds, int deny)
{
    return list_call(net, VEXOAutoBlockNetListAdd, seconds == 0 ? 0 : static_cast<int32_t>(now() + seconds), deny);
}

int delete_entry(const char *item)
{
    return list_call(
        item, [](VLIBCSzList *l, int32_t, int) { return VEXOAutoBlockNetListDel(l); }, 0, 0);
}

// Statements run on the database by the sqlite3 shell, as an administrator
// runs it (waiting for the daemon's reads like any writer).
void by_hand(const std::string &sql)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execlp("sqlite3", "sqlite3", "-bail", "-cmd", ".timeout 5000", VEXO_DB_PATH, sql.c_str(),
                 static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

class NftTest : public vexotest::SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_TRUE(lab.ok()) << "cannot make the namespaces and the veth pair";
        // Connections open before anything is denied, once the new link
        // carries them.
        ASSERT_GE(lab.wait_connects("192.0.2.2", "192.0.2.1", true, 10000), 0);
        ASSERT_GE(lab.wait_connects("2001:db8::2", "2001:db8::1", true, 10000), 0);
    }
    // Every entry the test makes goes in before the daemon starts or after:
    // start() waits until the first load is in.
    void start()
    {
        ASSERT_TRUE(lab.start()) << lab.log();
    }
    NetLab lab;
};

TEST_F(NftTest, BlockClosesEveryPortAndDeleteReopensIt)
{
    start();
    ASSERT_EQ(add_address("192.0.2.2", 0, 1), 0);
    ASSERT_EQ(add_network("2001:db8::8/125", 0, 1), 0);
    EXPECT_GE(lab.wait_connects("192.0.2.2", "192.0.2.1", false), 0) << lab.log();
    EXPECT_GE(lab.wait_connects("2001:db8::9", "2001:db8::1", false), 0) << lab.log();
    EXPECT_TRUE(lab.closed("192.0.2.2", "192.0.2.1", nfttest::kOtherPort));
    // Neighbours are not covered.
    EXPECT_TRUE(lab.connects("192.0.2.3", "192.0.2.1"));
    EXPECT_TRUE(lab.connects("2001:db8::7", "2001:db8::1"));
    ASSERT_EQ(delete_entry("192.0.2.2"), 0);
    ASSERT_EQ(delete_entry("2001:db8::8/125"), 0);
    EXPECT_GE(lab.wait_connects("192.0.2.2", "192.0.2.1", true), 0) << lab.log();
    EXPECT_GE(lab.wait_connects("2001:db8::9", "2001:db8::1", true), 0) << lab.log();
}

TEST_F(NftTest, AllowEntryOrAllowNetworkWinsOverDeny)
{
    ASSERT_EQ(add_network("192.0.2.0/28", 0, 1), 0);
    ASSERT_EQ(add_address("192.0.2.3", 0, 0), 0);
    start();
    EXPECT_TRUE(lab.closed("192.0.2.2", "192.0.2.1"));
    EXPECT_TRUE(lab.connects("192.0.2.3", "192.0.2.1"));
    // An allow network over a denied address, made while the daemon runs.
    ASSERT_EQ(add_address("2001:db8::5", 0, 1), 0);
    ASSERT_EQ(add_network("2001:db8::4/126", 0, 0), 0);
    ASSERT_EQ(add_address("2001:db8::9", 0, 1), 0);
    EXPECT_GE(lab.wait_connects("2001:db8::9", "2001:db8::1", false), 0) << lab.log();
    EXPECT_TRUE(lab.connects("2001:db8::5", "2001:db8::1"));
    // Taking the allow entry away closes the way again.
    ASSERT_EQ(delete_entry("192.0.2.3"), 0);
    EXPECT_GE(lab.wait_connects("192.0.2.3", "192.0.2.1", false), 0) << lab.log();
}

TEST_F(NftTest, LoopbackIsNeverDropped)
{
    start();
    // The library refuses loopback entries; a hand edit makes them anyway,
    // with a client address in the same change to know it was mirrored.
    by_hand("INSERT INTO AutoBlockIP VALUES('127.0.0.1',1,0,1,'127.000.000.001');"
            "INSERT INTO AutoBlockIP VALUES('::1',1,0,1,'0000:0000:0000:0000:0000:0000:0000:0001');"
            "INSERT INTO AutoBlockIP VALUES('192.0.2.4',1,0,1,'192.000.002.004');");
    ASSERT_GE(lab.wait_connects("192.0.2.4", "192.0.2.1", false), 0) << lab.log();
    EXPECT_TRUE(lab.connects("127.0.0.1", "127.0.0.1"));
    EXPECT_TRUE(lab.connects("::1", "::1"));
    EXPECT_TRUE(lab.connects("127.0.0.1", "192.0.2.1")); // the machine's own traffic to its own address
    for (bool ipv4 : {true, false})
        for (const auto &e : nfttest::set_elements(lab.ruleset(), ipv4))
            EXPECT_FALSE(e.first.starts_with("127.") || e.first == "::1" || e.last == "::1") << e.first;
}

TEST_F(NftTest, AChangeTheLogDoesNotExplainMakesItLoadEverything)
{
    ASSERT_EQ(add_address("192.0.2.2", 0, 1), 0); // the change log and its triggers are there
    start();
    ASSERT_TRUE(lab.closed("192.0.2.2", "192.0.2.1"));
    by_hand("DROP TRIGGER AutoBlockIP_log_insert;"
            "INSERT INTO AutoBlockIP VALUES('192.0.2.5',1,0,1,'192.000.002.005');");
    EXPECT_GE(lab.wait_connects("192.0.2.5", "192.0.2.1", false), 0) << lab.log();
    EXPECT_NE(lab.log().find("without a change log row"), std::string::npos) << lab.log();
    EXPECT_TRUE(lab.closed("192.0.2.2", "192.0.2.1"));
}

TEST_F(NftTest, AHandEditOfTheNetworksIsMirroredAtOnce)
{
    ASSERT_EQ(add_network("192.0.2.4/30", 0, 1), 0);
    start();
    ASSERT_TRUE(lab.closed("192.0.2.5", "192.0.2.1"));
    // The shell leaves the network coverage stale; no library write follows.
    by_hand("UPDATE AutoBlockNet SET Deny = 0 WHERE Prefix = 126");
    EXPECT_GE(lab.wait_connects("192.0.2.5", "192.0.2.1", true), 0) << lab.log();
    by_hand("INSERT INTO AutoBlockNet VALUES(x'20010db8000000000000000000000008', "
            "x'20010db800000000000000000000000f', 125, 1, 0, 1)");
    EXPECT_GE(lab.wait_connects("2001:db8::9", "2001:db8::1", false), 0) << lab.log();
    EXPECT_TRUE(lab.connects("2001:db8::7", "2001:db8::1"));
}

TEST_F(NftTest, ExpiryReopensByItselfAndAnAllowThatRunsOutCloses)
{
    ASSERT_EQ(add_network("2001:db8::/120", 0, 1), 0);
    ASSERT_EQ(add_address("2001:db8::2", 2, 0), 0);
    start();
    ASSERT_EQ(add_address("192.0.2.5", 2, 1), 0);
    ASSERT_GE(lab.wait_connects("192.0.2.5", "192.0.2.1", false), 0) << lab.log();
    EXPECT_TRUE(lab.connects("2001:db8::2", "2001:db8::1"));
    // Nothing writes the lists meanwhile: the element's timeout opens the
    // way, and the daemon closes it when the allow entry runs out.
    EXPECT_GE(lab.wait_connects("192.0.2.5", "192.0.2.1", true, 8000), 0) << lab.log();
    EXPECT_GE(lab.wait_connects("2001:db8::2", "2001:db8::1", false, 8000), 0) << lab.log();
}

TEST_F(NftTest, RestartReconcilesChangesMadeWhileDown)
{
    ASSERT_EQ(add_address("192.0.2.6", 0, 1), 0);
    start();
    ASSERT_TRUE(lab.closed("192.0.2.6", "192.0.2.1"));
    lab.crash();
    // The table outlives a crash.
    EXPECT_TRUE(lab.closed("192.0.2.6", "192.0.2.1"));
    ASSERT_EQ(delete_entry("192.0.2.6"), 0);
    ASSERT_EQ(add_address("192.0.2.7", 0, 1), 0);
    by_hand("DELETE FROM AutoBlockChange"); // the cursor then points past the log
    start();
    EXPECT_TRUE(lab.connects("192.0.2.6", "192.0.2.1"));
    EXPECT_TRUE(lab.closed("192.0.2.7", "192.0.2.1"));
    json s = json::parse(lab.status(), nullptr, false);
    ASSERT_TRUE(s.is_object()) << lab.status();
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["current"], true);
    EXPECT_EQ(s["table"], "inet vexoautoblock");
    EXPECT_EQ(s["last_error"], nullptr);
    EXPECT_NEAR(s["last_sync"].get<int64_t>(), now(), 30);
}

TEST_F(NftTest, ARulesetFlushedByOthersIsLoadedAgain)
{
    ASSERT_EQ(add_address("192.0.2.9", 0, 1), 0);
    start();
    ASSERT_TRUE(lab.closed("192.0.2.9", "192.0.2.1"));
    ASSERT_EQ(lab.in_appliance({"nft", "flush", "ruleset"}), 0); // as nftables.service does at a restart
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (lab.log().find("is gone from the ruleset") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(lab.wait_connects("192.0.2.9", "192.0.2.1", false, 15000), 0) << lab.log();
    EXPECT_NE(lab.log().find("loaded 1 IPv4 and 0 IPv6 elements into inet vexoautoblock (sets of generation 0)"),
              lab.log().rfind("loaded 1 IPv4")) << "loaded twice:\n" << lab.log();
}

TEST_F(NftTest, StopRemovesTheTableUnlessKept)
{
    auto tables = [&] {
        std::string out;
        lab.in_appliance({"nft", "list", "tables"}, &out);
        return out;
    };
    lab.settings("table=\"shield\"\nkeep_on_stop=\"yes\"\n");
    start();
    EXPECT_NE(tables().find("inet shield"), std::string::npos);
    EXPECT_EQ(lab.stop(), 0);
    EXPECT_NE(tables().find("inet shield"), std::string::npos);
    lab.settings("table=\"shield\"\n");
    start();
    EXPECT_EQ(lab.stop(), 0);
    EXPECT_EQ(tables(), "") << "every table of the namespace is gone";
    EXPECT_EQ(json::parse(lab.status(), nullptr, false)["running"], false);
}

TEST_F(NftTest, RejectOnChosenPortsOnly)
{
    lab.settings("action=\"reject\"\nports=\"tcp:" + std::to_string(nfttest::kPort) + " udp:53\"\n");
    ASSERT_EQ(add_address("192.0.2.8", 0, 1), 0);
    start();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lab.connects("192.0.2.8", "192.0.2.1"));
    // A reset answers at once, where a drop would let the try run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(lab.connects("192.0.2.8", "192.0.2.1", nfttest::kOtherPort));
}

TEST_F(NftTest, ExitsSeventyEightWithoutCapabilityOrWithBadSettings)
{
    if (std::string why = vexotest::nobody_unusable_reason(); !why.empty())
        GTEST_SKIP() << why;
    EXPECT_FALSE(lab.start(true));
    EXPECT_EQ(lab.wait_exit(10000), 78);
    EXPECT_NE(lab.log().find("CAP_NET_ADMIN"), std::string::npos) << lab.log();
    lab.settings("action=\"drop\"\nprority=\"5\"\n");
    EXPECT_FALSE(lab.start());
    EXPECT_EQ(lab.wait_exit(10000), 78);
    EXPECT_NE(lab.log().find("unknown key: prority"), std::string::npos) << lab.log();
}

// The random test's own model of the lists: an address is denied when a live
// deny entry covers it and no live allow entry does, until the latest expiry
// of the deny entries covering it.
struct ModelEntry {
    uint32_t first, last; // last byte of 192.0.2.x
    int64_t expire;       // 0 never
    bool deny;
};

TEST_F(NftTest, KernelSetsEqualTheListsAfterRandomChanges)
{
    start();
    std::mt19937 rng(20261225);
    std::map<std::string, ModelEntry> model;
    for (int step = 0; step < 60; step++) {
        const uint32_t a = rng() % 64;
        const bool network = rng() % 3 == 0;
        const int len = 28 + static_cast<int>(rng() % 4);
        const uint32_t first = network ? a & ~((1u << (32 - len)) - 1) : a;
        const uint32_t last = network ? first | ((1u << (32 - len)) - 1) : a;
        const std::string text = "192.0.2." + std::to_string(first) + (network ? "/" + std::to_string(len) : "");
        const int kind = static_cast<int>(rng() % 5);
        if (kind == 0 && model.contains(text)) {
            ASSERT_EQ(delete_entry(text.c_str()), 0);
            model.erase(text);
            continue;
        }
        const bool deny = kind != 1;
        const int seconds = rng() % 2 ? 0 : 600 + static_cast<int>(rng() % 600);
        ASSERT_EQ(network ? add_network(text.c_str(), seconds, deny) : add_address(text.c_str(), seconds, deny), 0)
            << text;
        model[text] = {first, last, seconds == 0 ? 0 : now() + seconds, deny};
    }
    std::vector<int64_t> want(64, -2); // -2 open, -1 never expires, else expiry
    for (uint32_t x = 0; x < 64; x++) {
        bool allowed = false;
        int64_t deny = -2;
        for (const auto &[text, e] : model) {
            if (x < e.first || x > e.last)
                continue;
            if (!e.deny)
                allowed = true;
            else if (e.expire == 0 || deny == -1)
                deny = -1;
            else
                deny = std::max(deny, e.expire);
        }
        want[x] = allowed ? -2 : deny;
        // The library's own answer agrees with the model.
        EXPECT_EQ(VEXOAutoBlockCheckDenied(("192.0.2." + std::to_string(x)).c_str()), want[x] != -2 ? 1 : 0) << x;
    }
    // The daemon is current once its status names the log's last row.
    std::vector<int64_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        got.assign(64, -2);
        for (const auto &e : nfttest::set_elements(lab.ruleset(), true)) {
            in_addr f{}, l{};
            inet_pton(AF_INET, e.first.c_str(), &f);
            inet_pton(AF_INET, e.last.c_str(), &l);
            for (uint32_t x = ntohl(f.s_addr) & 0xff; x <= (ntohl(l.s_addr) & 0xff) && x < 64; x++)
                got[x] = e.expires < 0 ? -1 : now() + e.expires;
        }
        bool same = true;
        for (size_t x = 0; x < 64; x++)
            same = same && ((got[x] < 0 || want[x] < 0) ? got[x] == want[x] : std::abs(got[x] - want[x]) <= 2);
        if (same)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    for (size_t x = 0; x < 64; x++) {
        if (got[x] < 0 || want[x] < 0)
            EXPECT_EQ(got[x], want[x]) << "192.0.2." << x << "\n" << lab.log();
        else
            EXPECT_NEAR(got[x], want[x], 2) << "192.0.2." << x;
    }
    // Every change went in as a change: a replaced element deleted before
    // its successor is added, or the kernel refuses the overlap and the
    // daemon falls back to loading everything.
    EXPECT_EQ(lab.log().find("changing the sets"), std::string::npos) << lab.log();
}

} // namespace
