// The real platform stand-in: settings parsing, lookups, program execution,
// string lists and maps, and the JSON-lines writers.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace {

using vexotest::LockHolder;
using vexotest::run_as_nobody;
using vexotest::SandboxTest;

// Adds nothing to SandboxTest. Most tests call the library within this process and check both the
// return value and VLIBCErrGet, which has to be read straight after the failing call, before
// another call can replace the code.
class StandIn : public SandboxTest {};

// One settings text and its expected outcome. The conf is compared only when rc is 0, and the code
// only when it is not.
struct SettingsCase {
    const char *text;
    int rc;
    int code;
    AutoBlockConf conf;
};

TEST_F(StandIn, SettingsFileIsParsedAsKeyValueLines)
{
    // The conf values stand in the order attempts, attemptMinutes, expireDays, and a key that is
    // absent from the text reads as 0. 2147483647 is the largest accepted value; 2147483648 no
    // longer fits an int32 and is refused instead of wrapping.
    const SettingsCase cases[] = {
        {"autoblock_attempts=\"5\"\nautoblock_attempt_minutes=10\nautoblock_expire_days='3'\n", 0, 0, {5, 10, 3}},
        {"# comment\n\n  autoblock_attempts = \"7\"  \nother_key=\"x\"\n", 0, 0, {7, 0, 0}},
        {"autoblock_attempt_minutes=\"0\"\nautoblock_expire_days=2147483647\n", 0, 0, {0, 0, INT32_MAX}},
        {"", 0, 0, {0, 0, 0}},
        // A negative count is as unreadable as a word.
        {"autoblock_attempts=\"-1\"\n", -1, ERR_BAD_PARAMETERS, {}},
        {"autoblock_attempt_minutes=-10\n", -1, ERR_BAD_PARAMETERS, {}},
        {"autoblock_expire_days=\"-1\"\n", -1, ERR_BAD_PARAMETERS, {}},
        {"autoblock_expire_days=\"-2147483648\"\nautoblock_attempts=3\n", -1, ERR_BAD_PARAMETERS, {}},
        {"autoblock_attempts=\"2147483648\"\n", -1, ERR_BAD_PARAMETERS, {}},
        {"autoblock_attempts=\"3x\"\n", -1, ERR_BAD_PARAMETERS, {}},
        {"autoblock_attempt_minutes=\n", -1, ERR_BAD_PARAMETERS, {}},
        {"autoblock_expire_days=\"0x10\"\n", -1, ERR_BAD_PARAMETERS, {}},
    };
    // A long comment is one line, however long: its tail is no setting.
    const std::string long_comment = "#" + std::string(2000, 'x') + "autoblock_attempts=9\nautoblock_attempts=4\n";
    // The case only borrows the text's pointer, so long_comment has to outlive the loop below.
    const SettingsCase long_line = {long_comment.c_str(), 0, 0, {4, 0, 0}};
    std::vector<SettingsCase> all(std::begin(cases), std::end(cases));
    all.push_back(long_line);
    for (const auto &c : all) {
        vexotest::write_settings_text(c.text);
        // No accepted file can yield -9, since negative values are refused. A field still at -9
        // was therefore not written, which tells an absent key (set to 0) from output left alone
        // on failure.
        AutoBlockConf conf = {-9, -9, -9};
        EXPECT_EQ(VEXOAutoBlockConfGet(&conf), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(conf.attempts, c.conf.attempts) << c.text;
            EXPECT_EQ(conf.attemptMinutes, c.conf.attemptMinutes) << c.text;
            EXPECT_EQ(conf.expireDays, c.conf.expireDays) << c.text;
        } else {
            EXPECT_EQ(VLIBCErrGet(), c.code) << c.text;
            EXPECT_EQ(conf.attempts, -9) << "output written on failure";
        }
    }
    ::unlink(VEXO_CONF_PATH);
    // A missing file is an error, unlike the empty file above, which succeeds with all zeros.
    AutoBlockConf conf{};
    EXPECT_EQ(VEXOAutoBlockConfGet(&conf), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_FILE_NOT_FOUND);
}

// The lock lives in root's own file: whoever holds the world-readable
// settings file keeps nobody waiting, a second reader is not kept out, a
// writer is, and a caller that is not root takes nothing and waits for
// nothing.
TEST_F(StandIn, SettingsLockIsRootsAloneAndSharedAmongReaders)
{
    LockHolder settings_holder(VEXO_CONF_PATH, LOCK_EX, std::chrono::milliseconds(0), true);
    ASSERT_TRUE(settings_holder.holding());
    ASSERT_EQ(VLIBCFileLock(0x805, 0), 0);
    {
        // LOCK_NB makes each holder give up at once instead of waiting. The shared request
        // succeeds beside the library's lock and the exclusive one does not, so the library's own
        // lock must be a shared one. The scope ends before the exclusive holder below, which a
        // remaining reader would keep out.
        LockHolder reader(VEXO_CONF_LOCK_PATH, LOCK_SH | LOCK_NB);
        EXPECT_TRUE(reader.holding());
        LockHolder writer(VEXO_CONF_LOCK_PATH, LOCK_EX | LOCK_NB);
        EXPECT_FALSE(writer.holding()) << "a writer must wait";
    }
    EXPECT_EQ(VLIBCFileUnlock(0x800), 0);

    LockHolder writer(VEXO_CONF_LOCK_PATH, LOCK_EX);
    ASSERT_TRUE(writer.holding());
    // While another holder has the file exclusively, the call gives up with its own error code
    // instead of blocking for good.
    EXPECT_EQ(VLIBCFileLock(0x805, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
    // The exclusive holder above is still in place, so success here shows that an unprivileged
    // caller skips the lock. Result 1 means the lock file could be opened, 2 that locking or
    // unlocking failed.
    EXPECT_EQ(run_as_nobody([] {
                  if (::open(VEXO_CONF_LOCK_PATH, O_RDONLY | O_CLOEXEC) >= 0)
                      return 1; // the lock file is root's alone
                  return VLIBCFileLock(0x805, 0) == 0 && VLIBCFileUnlock(0x800) == 0 ? 0 : 2;
              }),
              0);
}

// A lock directory or file that is missing is made root's alone; one that is
// not root's alone (or a link) is never used.
TEST_F(StandIn, SettingsLockIsMadeWhenMissingAndRefusedWhenOthersCouldReachIt)
{
    // Removing the whole run directory forces the call to create both the lock directory and the
    // file.
    std::filesystem::remove_all(VEXO_RUN_DIR);
    ASSERT_EQ(VLIBCFileLock(0x805, 0), 0);
    EXPECT_EQ(VLIBCFileUnlock(0x800), 0);
    struct stat st;
    // lstat looks at the name itself, so a link could not pass for the directory or file it points
    // to.
    ASSERT_EQ(::lstat(VEXO_CONF_LOCK_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(VEXO_CONF_LOCK_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    // The link's target is written below with mode 0600 by root, so it would pass an owner and
    // mode check if the link were followed. The refusal has to come from its being a link.
    const std::string elsewhere = vexotest::path("/tmp/elsewhere");
    const struct {
        const char *what;
        std::function<void()> spoil;
    } cases[] = {
        {"directory open to others", [] { ::chmod(VEXO_CONF_LOCK_DIR, 0777); }},
        {"directory of another user", [] { (void)::chown(VEXO_CONF_LOCK_DIR, vexotest::kNobody, 0); }},
        {"file readable by others", [] { ::chmod(VEXO_CONF_LOCK_PATH, 0644); }},
        {"file of another user", [] { (void)::chown(VEXO_CONF_LOCK_PATH, vexotest::kNobody, 0); }},
        {"file is a link", [] {
             ::unlink(VEXO_CONF_LOCK_PATH);
             (void)::symlink("../../tmp/elsewhere", VEXO_CONF_LOCK_PATH);
         }},
        {"directory is a link", [] {
             // The directory has to go first, because symlink fails on a name that exists.
             std::filesystem::remove_all(VEXO_CONF_LOCK_DIR);
             (void)::symlink("../tmp", VEXO_CONF_LOCK_DIR);
         }},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh sandbox, so the refusal comes from this one change and not
        // from an earlier case's damage.
        vexotest::reset_sandbox();
        vexotest::write_file(elsewhere, "", 0600);
        c.spoil();
        EXPECT_EQ(VLIBCFileLock(0x805, 0), -1) << c.what;
        EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED) << c.what;
        // Unlocking succeeds even though no lock was taken, so a caller may unlock after a failed
        // lock.
        EXPECT_EQ(VLIBCFileUnlock(0x800), 0) << c.what;
    }
}

TEST_F(StandIn, LookupReturnsNumericTextsAsThemselvesAndResolvesLocalhost)
{
    ResolvedAddress out[20] = {};
    ASSERT_EQ(VEXONetLookupIP("10.0.0.5", out, 20, 0), 1);
    EXPECT_STREQ(out[0].addr, "10.0.0.5");
    EXPECT_EQ(out[0].family, 2);
    // An IPv6 text comes back in its canonical form, lower case with the zeros compressed, so
    // callers can compare results as strings. Families 2 and 10 are AF_INET and AF_INET6 on Linux.
    ASSERT_EQ(VEXONetLookupIP("2001:DB8:0::1", out, 20, 0), 1);
    EXPECT_STREQ(out[0].addr, "2001:db8::1");
    EXPECT_EQ(out[0].family, 10);

    ResolvedAddress many[20] = {};
    // localhost may map to IPv4, IPv6 or both, depending on the host, so only a minimum of one
    // result is required. Each result is then compared with those before it.
    int n = VEXONetLookupIP("localhost", many, 20, 0);
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(many[i].family == 2 || many[i].family == 10);
        EXPECT_NE(BlVLIBIsIpAddr(many[i].addr), 0) << many[i].addr;
        for (int j = 0; j < i; j++)
            EXPECT_STRNE(many[i].addr, many[j].addr) << "duplicates are dropped";
    }
    ResolvedAddress one[1] = {};
    EXPECT_EQ(VEXONetLookupIP("localhost", one, 1, 0), 1) << "never more than the maximum";
}

TEST_F(StandIn, ExecReturnsExitStatusAndNeverReportsAMissingProgramAsStatus)
{
    // A program that ran gives its exit status, 0 or above; one that could not be run gives a
    // negative value. A missing program thus cannot be mistaken for a status such as the shell's
    // 127.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3);
    EXPECT_EQ(VLIBCExec("/bin/true", nullptr, "ignored", nullptr, nullptr), 0);
    EXPECT_LT(VLIBCExec("/nonexistent/program", "x", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    std::string script = vexotest::path("/tmp/plain");
    // Even root cannot execute a file that has no execute bit at all, so mode 0644 fails here too.
    vexotest::write_file(script, "#!/bin/sh\nexit 0\n", 0644); // not executable
    EXPECT_LT(VLIBCExec(script.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_LT(VLIBCExec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), 0) << "killed is not an exit";
    // Arguments are passed as they are, never through a shell.
    std::string out = vexotest::path("/tmp/args");
    // After -c and the command, "sh" becomes $0 and the last text $1. printf writes a bar after
    // each argument, so a single bar at the end shows that the text stayed one argument, and the
    // literal $(id) that it was not expanded.
    std::string cmd = "printf '%s|' \"$@\" > " + out;
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", cmd.c_str(), "sh", "a b;$(id)"), 0);
    EXPECT_EQ(vexotest::read_file(out), "a b;$(id)|");
}

TEST_F(StandIn, ListsAndMapsKeepTheirOwnCopies)
{
    // Room for one item is asked for and ten are pushed, so the list has to grow. Push takes the
    // address of the pointer because growing may move the list; use the updated pointer
    // afterwards.
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    char text[8] = "one";
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(VLIBCSzListPush(&list, text), 0);
    text[0] = 'X';
    // This reads the raw memory, so the position of the count is part of the contract: reordering
    // the list's fields fails here.
    EXPECT_EQ(reinterpret_cast<int32_t *>(list)[1], 10) << "the count is the second word";
    EXPECT_STREQ(VLIBCSzListGet(list, 9), "one");
    EXPECT_EQ(VLIBCSzListGet(list, 10), nullptr);
    VLIBCSzListFree(list);

    VLIBCSzHash *hash = VLIBCSzHashAlloc(512);
    ASSERT_NE(hash, nullptr);
    // The value is changed after it was stored; a map that kept the pointer would return "9".
    char value[8] = "5";
    EXPECT_EQ(VLIBCSzHashSetValue(&hash, "%A%", value), 0);
    value[0] = '9';
    EXPECT_STREQ(VLIBCSzHashGetValue(hash, "%A%"), "5");
    EXPECT_EQ(VLIBCSzHashGetValue(hash, "%B%"), nullptr);
    VLIBCSzHashFree(hash);

    // Trimming works in place on a writable buffer and removes spaces, tabs and newlines at both
    // ends, but keeps the inner space.
    char padded[] = " \t 10:00:00 2026\n";
    EXPECT_EQ(VLIBCStrTrimSpace(padded, 0), 0);
    EXPECT_STREQ(padded, "10:00:00 2026");
}

TEST_F(StandIn, EventsAndNotificationsAreJsonLines)
{
    // A null argument becomes JSON null and keeps its position, so later arguments do not shift.
    // The byte 0xFF never occurs in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD.
    ASSERT_EQ(VEXOLogSet1(1, 2, 0x12A00004, "10.0.0.5", nullptr, "", "bad\xff utf8"), 0);
    auto events = vexotest::read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "0x12A00004");
    EXPECT_EQ(events[0]["level"], 1);
    EXPECT_EQ(events[0]["category"], 2);
    EXPECT_EQ(events[0]["args"][0], "10.0.0.5");
    EXPECT_TRUE(events[0]["args"][1].is_null());
    EXPECT_EQ(events[0]["args"][3], "bad\xEF\xBF\xBD utf8") << "invalid UTF-8 is replaced";

    VLIBCSzHash *hash = VLIBCSzHashAlloc(512);
    VLIBCSzHashSetValue(&hash, "%HOSTNAME%", "box");
    VLIBCSzHashSetValue(&hash, "%CLIENT_IP%", "10.0.0.5");
    // The call takes the map's address but leaves it to the caller, who frees it afterwards.
    ASSERT_EQ(VEXOSysNotifySendNotifiction("AutoBlockAdd", &hash), 0);
    VLIBCSzHashFree(hash);
    // The order is checked in the raw text because a plain nlohmann json object sorts its keys,
    // which would put %CLIENT_IP% first however the line was written.
    std::string raw = vexotest::read_file(VEXO_NOTIFY_PATH);
    EXPECT_LT(raw.find("%HOSTNAME%"), raw.find("%CLIENT_IP%")) << "keys keep their order";
    auto notes = vexotest::read_jsonl(VEXO_NOTIFY_PATH);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["name"], "AutoBlockAdd");
    EXPECT_EQ(notes[0]["values"]["%CLIENT_IP%"], "10.0.0.5");
}

TEST_F(StandIn, ErrorSlotIsPerThread)
{
    VLIBCErrSetEx(ERR_BAD_ADDRESS, "main.cc", 7);
    // The other thread writes last and is joined before the reads, so a slot shared between
    // threads would show ERR_NO_MEMORY, "other.cc" and 9.
    std::thread([] { VLIBCErrSetEx(ERR_NO_MEMORY, "other.cc", 9); }).join();
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "main.cc");
    EXPECT_EQ(VLIBCErrorGetLine(), 7);
}

} // namespace
