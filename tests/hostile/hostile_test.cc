// The privileged tool under attack: user 65534 runs the real setuid tool in
// the sandbox root with arguments of every odd shape, a hostile environment,
// descriptors 0-2 closed, odd umasks and a symbolic link planted at the
// attempt file's path. Each run must end with the documented exit status and
// change nothing but what its operation means to change; no text that cannot
// be a name may reach a resolver.
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "attempt/pending.h"
#include "support/db_rows.h"
#include "support/program.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace vexotest;
using Args = std::vector<std::string>;
using Env = std::vector<std::string>;

const std::string kBig(100 * 1024, 'a'); // 100 KiB

// What a file of the sandbox looks like from outside.
struct Node {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    off_t size;
    int64_t mtime_ns;
    std::string content; // file bytes (small files) or link target
    bool operator==(const Node &) const = default;
};
using Tree = std::map<std::string, Node>;

Tree snapshot()
{
    Tree tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string p = it->path().string();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        Node n{st.st_mode, st.st_uid, st.st_gid, st.st_size,
               int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, {}};
        if (S_ISDIR(st.st_mode))
            n.size = n.mtime_ns = 0; // a directory changes with its entries, which are compared themselves
        else if (S_ISLNK(st.st_mode))
            n.content = fs::read_symlink(p, ec).string();
        else if (S_ISREG(st.st_mode) && st.st_size < (1 << 20))
            n.content = read_file(p);
        tree[p.substr(root().size())] = n;
    }
    return tree;
}

// Paths (below the root) created, removed or changed between two snapshots.
std::vector<std::string> changes(const Tree &before, const Tree &after)
{
    std::vector<std::string> out;
    for (const auto &[p, n] : before) {
        auto it = after.find(p);
        if (it == after.end() || !(it->second == n))
            out.push_back(p);
    }
    for (const auto &[p, n] : after)
        if (!before.contains(p))
            out.push_back(p);
    return out;
}

using Paths = std::vector<std::string>;

// Runs the installed tool as user 65534 with this umask; its exit status.
int tool_as_nobody(const Args &args, const Env *env = nullptr, bool closed_std = false, mode_t mask = 022)
{
    return run_as_nobody([&] {
        ::umask(mask);
        return run_program({.program = VEXO_TOOL_PATH, .args = args, .env = env, .closed_std = closed_std}).status;
    });
}

std::string shown(const Args &args)
{
    std::string s;
    for (const auto &a : args) {
        std::string cut = a.size() > 40 ? a.substr(0, 40) + "...(" + std::to_string(a.size()) + ")" : a;
        s += "[" + cut + "]";
    }
    return s;
}

class HostileTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (!nobody_unusable_reason().empty())
            GTEST_SKIP() << nobody_unusable_reason();
        fs::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH);
        ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
        ASSERT_EQ(::chmod(VEXO_TOOL_PATH, 04755), 0);
    }
    // A database with one deny row (10.0.0.5) and one allow row (10.0.0.6).
    static void seed_database()
    {
        put_row({"10.0.0.5", 1});
        put_row({"10.0.0.6", 0});
    }
};

const std::string kAttemptFile = "/tmp/login_fail.list";
const std::string kDb = "/etc/vexoautoblock.db";
const std::string kLists = "/etc/vexoautoblock.lists"; // the root-only snapshot a block renews
const std::string kEvents = "/var/log/vexo/events.jsonl";
const std::string kNotes = "/var/log/vexo/notifications.jsonl";

TEST_F(HostileTest, OddArgumentsGetTheDocumentedStatusAndChangeNothing)
{
    seed_database();
    Args many{"--deny"};
    many.insert(many.end(), 5000, "10.0.0.5");
    static const struct {
        Args args;
        int status;
    } fixed[] = {
        // Usage errors.
        {{}, 64},
        {{""}, 64},
        {{"-"}, 64},
        {{"--"}, 64},
        {{"--deny\n10.0.0.5"}, 64},
        {{" --deny", "10.0.0.5"}, 64},
        {{"--deny", "10.0.0.5", ""}, 64},
        {{"--in-white-list"}, 64},
        {{"--attempt", "10.0.0.9", "sshd", "x"}, 64},
        {{"--help", "--deny"}, 64},
        // Texts that are no address: not denied, not allowed, not recorded.
        {{"--deny", ""}, 0},
        {{"--deny", "10.0.0.5\n"}, 0},
        {{"--deny", "10.0.0.5\n10.0.0.6"}, 0},
        {{"--deny", " 10.0.0.5"}, 0},
        {{"--deny", "-10.0.0.5"}, 0},
        {{"--deny", "--help"}, 0},
        {{"--deny", "10.0.0.5;touch /tmp/pwned"}, 0},
        {{"--deny", "$(touch /tmp/pwned)"}, 0},
        {{"--deny", "`id`"}, 0},
        {{"--deny", "10.0.0.5|cat"}, 0},
        {{"--deny", "*"}, 0},
        {{"--deny", "10.0.0.5\xc0"}, 0},
        {{"--deny", "\xff\xfe"}, 0},
        {{"--in-white-list", ""}, 1},
        {{"--in-white-list", "127.0.0.1\n"}, 1},
        {{"--in-white-list", "10.0.0.6 "}, 1},
        {{"--in-white-list", "\xef\xbf\xbd"}, 1},
        {{"--in-white-list", "10.0.0.6%00"}, 1},
        {{"--attempt", ""}, 1},
        {{"--attempt", "10.0.0.9\n10.0.0.8", "sshd"}, 1},
        {{"--attempt", "$(reboot)", "sshd"}, 1},
        {{"--attempt", "-", "-"}, 1},
        {{"--attempt", "\xff", "sshd"}, 1},
        {{"--attempt", "10.0.0.9", "\xff"}, 64},
        {{"--attempt", "10.0.0.9", "ssh\nd"}, 64},
        {{"--attempt", "10.0.0.9", std::string(65, 's')}, 64},
        // Administration is for root alone, whatever follows.
        {{"list"}, 77},
        {{"list", "--match", "'; DROP TABLE AutoBlockIP; --"}, 77},
        {{"add", "--deny", "10.0.0.7"}, 77},
        {{"del", "10.0.0.5"}, 77},
        {{"status", "\xff"}, 77},
        {{"reset", "10.0.0.5"}, 77},
        {{"list", "--help"}, 77},
        {{"status"}, 77},
        {{"--help"}, 0},
        // The setup bites: the rows are there and answer.
        {{"--deny", "10.0.0.5"}, 1},
        {{"--in-white-list", "10.0.0.6"}, 0},
    };
    std::vector<std::pair<Args, int>> cases;
    for (const auto &c : fixed)
        cases.emplace_back(c.args, c.status);
    cases.push_back({{kBig}, 64});
    cases.push_back({many, 64});
    cases.push_back({{"--deny", kBig}, 0});
    cases.push_back({{"--in-white-list", kBig}, 1});
    cases.push_back({{"--attempt", kBig, "sshd"}, 1});
    cases.push_back({{"--attempt", "10.0.0.9", kBig}, 64});
    cases.push_back({{"list", "--match", kBig}, 77});

    const Tree before = snapshot();
    for (const auto &[args, status] : cases) {
        EXPECT_EQ(tool_as_nobody(args), status) << shown(args);
        EXPECT_EQ(changes(before, snapshot()), Paths{}) << shown(args);
    }
    // Without even argv[0].
    int bare = run_as_nobody([] { return run_program({.program = VEXO_TOOL_PATH, .no_argv = true}).status; });
    EXPECT_EQ(bare, 64);
    EXPECT_EQ(changes(before, snapshot()), Paths{});
}

// Service names the tool takes (short, printable) are data, never syntax.
// Longer or other names are refused (above); a service that reports through
// the library has its name cleaned first, so its reports still count.
TEST_F(HostileTest, OddServiceNamesAreRecordedAsDataAndBlockWithValidEvents)
{
    seed_database();
    static const std::string services[] = {"", "$(id);`id`|&>/tmp/x", "-", "%s%n%x", std::string(64, 'x')};
    const Tree before = snapshot();
    int n = 0;
    for (const auto &service : services) {
        // Two reports per address stay below the threshold of 3.
        std::string ip = "10.0.1." + std::to_string(++n);
        EXPECT_EQ(tool_as_nobody({"--attempt", ip, service}), 0) << shown({service});
        EXPECT_EQ(tool_as_nobody({"--attempt", ip, service}), 0) << shown({service});
    }
    EXPECT_EQ(changes(before, snapshot()), Paths{kAttemptFile});
    EXPECT_EQ(attempt_ips().size(), 2 * std::size(services));

    // The third report blocks: the odd service name reaches the event and
    // the notification as data, each still one valid JSON line.
    EXPECT_EQ(tool_as_nobody({"--attempt", "10.0.1.2", services[1]}), 0);
    // Through the library: a name with a newline and bytes above 127, 120 000
    // bytes long, arrives as its first 64 bytes with '?' for the odd ones.
    const std::string raw = "ssh\nd\xff" + std::string(120000, 'a');
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(run_as_nobody([&] { return VEXOAutoBlockFailLoginSetWithService("10.0.1.99", raw.c_str()); }), 0);
    auto changed = changes(before, snapshot());
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (Paths{kDb, kLists, kAttemptFile, kEvents, kNotes}));
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["args"][1], services[1]);
    EXPECT_EQ(events[1]["args"][1], "ssh?d?" + std::string(58, 'a'));
    auto notes = read_jsonl(VEXO_NOTIFY_PATH);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1]["values"]["%SERVICE%"], "ssh?d?" + std::string(58, 'a'));
    EXPECT_EQ(db_rows().size(), 4u);
}

TEST_F(HostileTest, HostileEnvironmentIsIgnored)
{
    seed_database();
    // A loader, locale, resolver and temporary-directory environment that
    // would each steer a careless program.
    fs::create_directories(path("/tmp/evil"));
    write_file(path("/tmp/evil/sh"), "#!/bin/true\n", 0755);
    std::remove(VEXOTEST_SPY_LOG);
    const Env env = {
        "PATH=" + path("/tmp/evil"),
        "IFS=/. \t\n",
        "TMPDIR=" + path("/tmp/evil/tmpdir"),
        "SQLITE_TMPDIR=" + path("/tmp/evil/tmpdir"),
        "LC_ALL=xx_XX.UTF-8",
        "LANG=../../../../tmp/evil",
        "LANGUAGE=xx",
        "LC_CTYPE=C.UTF-8",
        "LOCPATH=" + path("/tmp/evil"),
        "NLSPATH=" + path("/tmp/evil/%N"),
        "GCONV_PATH=" + path("/tmp/evil"),
        "TZ=" + path("/etc/vexoautoblock.db"),
        "LD_PRELOAD=" VEXOTEST_SPY,
        "LD_LIBRARY_PATH=" + path("/tmp/evil"),
        "LD_AUDIT=" VEXOTEST_SPY,
        "HOSTALIASES=" + path("/tmp/evil/hosts"),
        "RES_OPTIONS=debug",
        "LOCALDOMAIN=evil.example",
        "MALLOC_CHECK_=3",
        "HOME=" + path("/tmp/evil"),
    };
    const Tree before = snapshot();
    EXPECT_EQ(tool_as_nobody({"--deny", "10.0.0.5"}, &env), 1);
    EXPECT_EQ(tool_as_nobody({"--in-white-list", "10.0.0.6"}, &env), 0);
    EXPECT_EQ(tool_as_nobody({"--deny", "10.0.0.7"}, &env), 0);
    EXPECT_EQ(tool_as_nobody({"list"}, &env), 77);
    EXPECT_EQ(tool_as_nobody({"--help"}, &env), 0);
    EXPECT_EQ(changes(before, snapshot()), Paths{});
    EXPECT_EQ(tool_as_nobody({"--attempt", "10.0.0.9", "sshd"}, &env), 0);
    EXPECT_EQ(changes(before, snapshot()), Paths{kAttemptFile});
    EXPECT_EQ(attempt_ips(), Paths{"10.0.0.9"});
    EXPECT_FALSE(fs::exists(VEXOTEST_SPY_LOG)) << read_file(VEXOTEST_SPY_LOG); // never loaded
}

TEST_F(HostileTest, ClosedStandardDescriptorsReceiveNothingOfTheFiles)
{
    seed_database();
    const Tree before = snapshot();
    EXPECT_EQ(tool_as_nobody({"--deny", "10.0.0.5"}, nullptr, true), 1);
    EXPECT_EQ(tool_as_nobody({"--in-white-list", "10.0.0.6"}, nullptr, true), 0);
    EXPECT_EQ(tool_as_nobody({"list"}, nullptr, true), 77);
    EXPECT_EQ(tool_as_nobody({"--bogus"}, nullptr, true), 64);
    EXPECT_EQ(changes(before, snapshot()), Paths{});
    // Three reports block; the messages that went to the descriptors landed
    // in none of the files the library opened.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(tool_as_nobody({"--attempt", "10.0.0.9", "sshd"}, nullptr, true), 0);
    auto changed = changes(before, snapshot());
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (Paths{kDb, kLists, kAttemptFile, kEvents, kNotes}));
    EXPECT_EQ(read_file(VEXO_ATTEMPT_PATH).size() % sizeof(AutoBlockEntry), 0u);
    EXPECT_EQ(read_jsonl(VEXO_EVENTS_PATH).size(), 1u);
    EXPECT_EQ(read_jsonl(VEXO_NOTIFY_PATH).size(), 1u);
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.0.0.9"), AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(db_rows().size(), 3u);
}

TEST_F(HostileTest, CallersUmaskChangesNoModeOfWhatIsCreated)
{
    for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        reset_sandbox();
        write_settings(3, 10, 1);
        fs::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH);
        ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
        ASSERT_EQ(::chmod(VEXO_TOOL_PATH, 04755), 0);
        const Tree before = snapshot();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(tool_as_nobody({"--attempt", "10.0.0.9", "sshd"}, nullptr, false, mask), 0);
        const Tree after = snapshot();
        auto changed = changes(before, after);
        std::sort(changed.begin(), changed.end());
        EXPECT_EQ(changed, (Paths{kDb, kLists, kAttemptFile, kEvents, kNotes}));
        auto mode = [&](const std::string &p) { return after.contains(p) ? after.at(p).mode & 07777 : 01000000u; };
        EXPECT_EQ(mode(kAttemptFile), 0666u);
        EXPECT_EQ(mode(kDb), 0600u);
        EXPECT_EQ(mode(kLists), 0600u);
        EXPECT_EQ(mode(kEvents), 0644u);
        EXPECT_EQ(mode(kNotes), 0644u);
        for (const auto &p : changed)
            EXPECT_EQ(after.at(p).uid, 0u) << p;
    }
}

TEST_F(HostileTest, PlantedLinkDisturbsNoQuestionAndResetCreatesNothing)
{
    seed_database();
    const std::string target = path("/etc/planted-target");
    ASSERT_EQ(run_as_nobody([&] { return ::symlink(target.c_str(), VEXO_ATTEMPT_PATH); }), 0);
    const Tree before = snapshot();
    EXPECT_EQ(tool_as_nobody({"--deny", "10.0.0.5"}), 1);
    EXPECT_EQ(tool_as_nobody({"--in-white-list", "10.0.0.6"}), 0);
    EXPECT_EQ(tool_as_nobody({"reset", "10.0.0.9"}), 77);
    // Root's reset finds no file behind the dangling link and creates none;
    // only its event of the manual change is written.
    EXPECT_EQ(run_program({.program = VEXO_TOOL_PATH, .args = {"reset", "10.0.0.9"}}).status, 0);
    EXPECT_EQ(changes(before, snapshot()), Paths{kEvents});
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(HostileTest, TextsThatCannotBeNamesNeverReachTheResolver)
{
    // Run as root without the setuid bit, so the loader honours the spy.
    const Env env = {"LD_PRELOAD=" VEXOTEST_SPY, "ASAN_OPTIONS=verify_asan_link_order=0"};
    auto run = [&](const Args &args) { return run_program({.program = VEXOTEST_TOOL, .args = args, .env = &env}); };
    std::remove(VEXOTEST_SPY_LOG);
    static const std::string odd[] = {"",      " ",      "a b",   "a;b",     "$(id)", "`id`", "a|b",
                                      "\xff",  "a\xc3",  "a\n",   "-x",      "a..b",  ".",    "a_b.example",
                                      "a/b",   "a%b",    "::1%",  "::g",     "*",     "~",    "a\tb"};
    int runs = 0;
    for (const auto &text : odd) {
        for (const char *option : {"--deny", "--in-white-list", "--attempt"}) {
            run({option, text});
            runs++;
        }
        run({"reset", text});
        runs++;
    }
    for (const auto &text : {kBig, std::string(254, 'a'), std::string(64, 'a') + ".example"}) {
        run({"--deny", text});
        runs++;
    }
    run({"--deny", "10.0.0.5"}); // numeric: answered without a lookup
    runs++;
    std::string log = read_file(VEXOTEST_SPY_LOG);
    EXPECT_EQ(log.find("lookup"), std::string::npos) << log;
    // The spy was there each time, and names still reach it (it resolves none).
    size_t loaded = 0;
    for (size_t at = log.find("loaded"); at != std::string::npos; at = log.find("loaded", at + 1))
        loaded++;
    EXPECT_EQ(loaded, static_cast<size_t>(runs));
    EXPECT_EQ(run({"--deny", "localhost"}).status, 0);
    EXPECT_EQ(run({"reset", "no-such-host.example."}).status, 1);
    log = read_file(VEXOTEST_SPY_LOG);
    EXPECT_NE(log.find("lookup localhost\n"), std::string::npos) << log;
    EXPECT_NE(log.find("lookup no-such-host.example.\n"), std::string::npos) << log;
}

// A report through a link planted at the attempt file's path: root's counting
// does not trust it, writes nothing through it and keeps the attempt in its
// pending store instead, at once (no lock wait). Neither an existing target
// nor a missing one is written or created.
TEST_F(HostileTest, ReportThroughAPlantedLinkReachesNoTarget)
{
    seed_database();
    const std::string victim = path("/etc/victim");
    write_file(victim, "root's file\n", 0644);
    const std::string missing = path("/etc/created-through-link");
    for (const std::string &target : {victim, missing}) {
        SCOPED_TRACE(target);
        ::unlink(VEXO_ATTEMPT_PATH);
        ASSERT_EQ(run_as_nobody([&] { return ::symlink(target.c_str(), VEXO_ATTEMPT_PATH); }), 0);
        const Tree before = snapshot();
        EXPECT_EQ(run_as_nobody([] {
                      const char *argv[] = {VEXO_TOOL_PATH, "--attempt", "10.0.0.9", "sshd", nullptr};
                      pid_t pid = -1;
                      if (::posix_spawn(&pid, VEXO_TOOL_PATH, nullptr, nullptr, const_cast<char *const *>(argv),
                                        environ) != 0)
                          return -1;
                      int status = 0;
                      ::waitpid(pid, &status, 0);
                      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
                  }),
                  0);
        for (const std::string &changed : changes(before, snapshot()))
            EXPECT_TRUE(changed.starts_with("/var/lib")) << changed;
    }
    EXPECT_EQ(read_file(victim), "root's file\n");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(vexo::attempts::count("10.0.0.9", std::time(nullptr), 600), 2);
}

} // namespace
