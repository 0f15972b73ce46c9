// The daemon's settings and the checks of values read from the store, and
// how the daemon starts: bad settings, an unreachable store.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "fleet_support.h"
#include "remote_entry.h"
#include "settings.h"
#include "support/sandbox.h"

namespace {

using vexosync::Settings;

// Each row is a whole settings text and the start of the reason expected back. Only the start is
// compared, so a row pins the key and the kind of fault while the rest of the wording may change.
TEST(SyncSettings, BadOrMissingSettingsNameTheKey)
{
    // The smallest text that is accepted. Rows built as ok plus one line therefore fail for that
    // line alone; rows that need a setting absent or different spell the whole text out.
    const std::string ok = "endpoints=\"http://127.0.0.1:2379\"\nsite=\"lab\"\n";
    struct {
        std::string text, message; // message: the start of the reason; empty: accepted
    } cases[] = {
        {ok, ""},
        {"# comment\nendpoints = http://[::1]:2379/ , http://localhost:2379\nsite='lab'\nnode=\"nas-1\"\n", ""},
        {"site=\"lab\"\n", "endpoints: missing"},
        {"endpoints=\"\"\nsite=\"lab\"\n", "endpoints: missing"},
        {"endpoints=\"ftp://127.0.0.1\"\nsite=\"lab\"\n", "endpoints: not an http"},
        {"endpoints=\"http://10.0.0.2:2379\"\nsite=\"lab\"\n", "endpoints: plain http:// is refused"},
        {"endpoints=\"https://10.0.0.2:2379\"\nsite=\"lab\"\n", "ca_file: required"},
        {"endpoints=\"https://10.0.0.2:2379\"\nsite=\"lab\"\nca_file=/etc/hostname\ncert_file=/etc/hostname\n",
         "key_file: required"},
        {ok + "ca_file=\"/nonexistent/ca.pem\"\n", "ca_file: cannot read"},
        {"endpoints=\"http://127.0.0.1:2379\"\n", "site: missing"},
        {"endpoints=\"http://127.0.0.1:2379\"\nsite=\"a/b\"\n", "site: not 1-64"},
        {"endpoints=\"http://127.0.0.1:2379\"\nsite=\"..\"\n", "site: not 1-64"},
        {ok + "node=\"\"\n", "node: not 1-64"},
        {ok + "node=\"n\x01\"\n", "node: not 1-64"},
        {ok + "max_apply_per_minute=\"0\"\n", "max_apply_per_minute: not a number"},
        {ok + "max_apply_per_minute=\"12x\"\n", "max_apply_per_minute: not a number"},
        {ok + "sites=\"lab\"\n", "unknown key: sites"},
        {ok + "garbage\n", "a line without '='"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each row, so a value left by an earlier text cannot stand in for one that is
        // missing here.
        Settings s;
        std::string why = vexosync::parse_settings(c.text, "nas.example.com", s);
        if (c.message.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_EQ(why.substr(0, c.message.size()), c.message) << why;
    }
    Settings s;
    ASSERT_EQ(vexosync::parse_settings(ok, "nas.example.com", s), "");
    // The text has no node line, so the name comes from the host name passed in, cut at its first
    // dot: "nas.example.com" gives "nas".
    EXPECT_EQ(s.node, "nas") << "the host name without its domain";
    EXPECT_EQ(s.maxApplyPerMinute, 1000);
    ASSERT_EQ(vexosync::parse_settings("endpoints=\"http://[::1]:2379/,http://localhost:1\"\nsite=x\n", "h", s), "");
    EXPECT_EQ(s.endpoints, (std::vector<std::string>{"http://[::1]:2379", "http://localhost:1"}));
    // A host name that cannot serve as node is refused too, and the reason says where the name
    // came from, since the file has no node line to look for. 26 is the length of the expected
    // text.
    EXPECT_EQ(vexosync::parse_settings(ok, "bad/host", s).substr(0, 26), "node (from the host name):");
}

// Needs root: the rows give files to uid 0 and to uid 65534, and the chown() is asserted.
TEST(SyncSettings, PasswordFileMustBeRootsAndPrivate)
{
    // The process id keeps runs that share the scratch directory apart.
    const std::string dir = std::string(VEXOTEST_SCRATCH_DIR) + "/sync-password-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string ok = "endpoints=\"http://127.0.0.1:2379\"\nsite=\"lab\"\nusername=\"nas-1\"\n";
    struct {
        const char *name, *content;
        mode_t mode;
        uid_t owner;
        std::string message; // the start of the reason; empty: accepted
    } cases[] = {
        {"good", "s3cret\nignored\n", 0600, 0, ""},
        {"read-only", "s3cret", 0400, 0, ""},
        {"group-readable", "s3cret\n", 0640, 0, "password_file: \""},
        {"world-readable", "s3cret\n", 0644, 0, "password_file: \""},
        {"not-roots", "s3cret\n", 0600, 65534, "password_file: \""},
        {"empty", "\n", 0600, 0, "password_file: \""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir + "/" + c.name;
        vexotest::write_file(file, c.content, c.mode);
        // Sets the exact bits of the row, which a umask can narrow when a file is created.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        Settings s;
        std::string why = vexosync::parse_settings(ok + "password_file=\"" + file + "\"\n", "h", s);
        EXPECT_EQ(why.substr(0, c.message.size()), c.message) << why;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << "the password is never shown";
        if (c.message.empty()) {
            // An accepted row has an empty message, which matches any reason above, so acceptance
            // shows here: "s3cret\nignored\n" must yield its first line without the newline, and a
            // file without a newline must yield the same.
            EXPECT_EQ(s.password, "s3cret");
        }
    }
    Settings s;
    EXPECT_EQ(vexosync::parse_settings(ok, "h", s), "password_file: required with username");
    EXPECT_EQ(vexosync::parse_settings(ok + "password_file=\"" + dir + "/missing\"\n", "h", s).substr(0, 28),
              "password_file: cannot read \"");
    // Uses the "good" file the loop left behind, owned by root with mode 0600, so the missing
    // username is the only fault. The directory must stay until this has been parsed.
    const std::string noUser = "endpoints=\"http://127.0.0.1:2379\"\nsite=\"lab\"\npassword_file=\"" + dir + "/good\"\n";
    EXPECT_EQ(vexosync::parse_settings(noUser, "h", s), "username: required with password_file");
    std::filesystem::remove_all(dir);
}

TEST(SyncSettings, EntriesFromTheStoreAreCheckedBeforeUse)
{
    struct {
        const char *entry;
        bool ok;
    } entries[] = {
        {"192.0.2.1", true},      {"2001:db8::1", true},    {"10.0.0.0/8", true},     {"2001::/16", true},
        {"192.0.2.0/24", true},   {"", false},              {"nas", false},           {"1.2.3.4.5", false},
        {"127.0.0.1", false},     {"127.9.9.9", false},     {"::1", false},           {"::ffff:127.0.0.1", false},
        {"0.0.0.0/0", false},     {"10.0.0.0/7", false},    {"120.0.0.0/5", false},   {"2001::/15", false},
        {"::/0", false},          {"::/16", false},         {"127.0.0.0/8", false},   {"10.0.0.0/33", false},
        {"10.0.0.0/", false},     {"10.0.0.0/8x", false},   {"::ffff:0:0/96", false},
        // Judged as parsed: an IPv4-mapped network is the IPv4 network it covers.
        {"::ffff:128.0.0.0/97", false}, {"::ffff:0.0.0.0/98", false}, {"::ffff:10.0.0.0/104", true},
        {"::/80", false},         {"2001:db8::/16", false},
    };
    for (const auto &e : entries)
        EXPECT_EQ(vexosync::check_entry(e.entry) == nullptr, e.ok) << e.entry;

    // A fixed clock makes the limits exact. 365 days are 31536000 seconds, so 1831536000 is the
    // last expiry accepted and one second more is refused; an expiry equal to now is already past,
    // while 0 is exempt from that check.
    int64_t now = 1800000000;
    vexosync::EntryValue v;
    // 33 characters, 1000 of padding and 2 to close make 1035, over the 1024 allowed. The accepted
    // row cuts this to 1010 and closes it again, giving 1012.
    const std::string padded = "{\"expires\":0,\"recorded\":1,\"pad\":\"" + std::string(1000, 'x') + "\"}";
    struct {
        std::string value;
        const char *reason; // nullptr: accepted
    } values[] = {
        {"{\"expires\":0,\"recorded\":1}", nullptr},
        {"{\"expires\":1800000100,\"recorded\":1,\"node\":\"a\",\"extra\":[1]}", nullptr},
        {"{\"expires\":1831536000,\"recorded\":1}", nullptr},
        {padded.substr(0, 1010) + "\"}", nullptr},
        {padded, "value over 1 KiB"},
        {"{\"expires\":1831536001,\"recorded\":1}", "expiry more than 365 days ahead"},
        {"{\"expires\":1800000000,\"recorded\":1}", "expiry in the past"},
        {"{\"expires\":-5,\"recorded\":1}", "expiry in the past"},
        {"{\"expires\":0,\"recorded\":-1}", "bad record time"},
        {"{\"expires\":1.5,\"recorded\":1}", "expires or recorded missing or not an integer"},
        {"{\"expires\":\"0\",\"recorded\":1}", "expires or recorded missing or not an integer"},
        {"{\"expires\":0,\"recorded\":true}", "expires or recorded missing or not an integer"},
        {"{\"recorded\":1}", "expires or recorded missing or not an integer"},
        {"{\"expires\":0}", "expires or recorded missing or not an integer"},
        {"[0,1]", "value not a JSON object"},
        {"17", "value not a JSON object"},
        {"{\"expires\":0,", "value not a JSON object"},
        {"", "value not a JSON object"},
    };
    for (const auto &c : values) {
        const char *why = vexosync::check_value(c.value, now, v);
        // EXPECT_STREQ takes two null pointers as equal and null as different from any string, so
        // accepted rows need no branch of their own.
        EXPECT_STREQ(why, c.reason) << c.value.substr(0, 80);
    }
}

TEST(SyncDaemon, BadSettingsExit78AndTouchNothing)
{
    // The address is plain http on loopback, which the settings allow, so the slash in the site is
    // what stops the start.
    fleettest::Appliance a("A", "bad/site", "http://127.0.0.1:9");
    ASSERT_TRUE(a.spawn());
    int status = -1;
    // Waits up to about ten seconds, 1000 rounds of 10 ms. A daemon that never exits leaves status
    // negative and fails the check below.
    for (int i = 0; i < 1000 && (status = a.exited()) < 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, 78);
    EXPECT_NE(a.log().find("site: not 1-64"), std::string::npos) << a.log();
    struct stat st;
    // Looked at once the process has ended, when it can no longer create either path.
    EXPECT_NE(::stat((a.dir() + "/var/lib").c_str(), &st), 0) << "no state directory";
    EXPECT_NE(::stat((a.dir() + "/etc/vexoautoblock.db").c_str(), &st), 0) << "no block database";
}

TEST(SyncDaemon, UnreachableStoreAtStartIsRetriedUntilItServes)
{
    // The ports are picked before anything serves them, so the daemon can be given addresses that
    // the cluster takes up later. The first three become its endpoints; the cluster gets all six.
    std::vector<int> ports = fleettest::free_ports(6);
    std::string endpoints;
    for (int i = 0; i < 3; i++)
        endpoints += (i ? "," : "") + std::string("http://127.0.0.1:") + std::to_string(ports[i]);
    fleettest::Appliance a("A", "retry", endpoints);
    ASSERT_TRUE(a.spawn());
    // Two failed rounds in the log show the daemon retrying rather than exiting.
    for (int i = 0; i < 1000 && a.log().find("retry in 200 ms") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still running before the cluster exists, so becoming ready below is the work of this same
    // process and not of a restart.
    ASSERT_EQ(a.exited(), -1) << a.log();
    fleettest::Cluster cluster(ports);
    EXPECT_TRUE(a.wait_ready()) << a.log();
    // Stopped while the cluster still serves; left to the end of the scope, the cluster, declared
    // later, would be destroyed first.
    EXPECT_EQ(a.stop(), 0);
}

} // namespace
