// Counting failed logins in the attempt file: slot reuse, growth, windows,
// the block at the threshold, and the hand-over of unprivileged callers.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stat_hook.h"
#include "support/db_rows.h"
#include "attempt/pending.h"
#include "support/sandbox.h"

using namespace vexotest;

namespace {

const std::string kAttempts = VEXO_ATTEMPT_PATH;

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// Counts the slots that hold this exact text with a non-zero time. Age is not looked at, so a
// stale record that was not yet cleared counts too. The comparison is by text, so pass the form
// the file records, not another spelling. strnlen bounds the read in case the text fills the field
// without a terminator.
int live_records_of(const std::string &ip)
{
    int n = 0;
    for (const auto &e : read_records(kAttempts))
        if (e.time != 0 && e.ip[0] != '\0' && ip == std::string(e.ip, strnlen(e.ip, sizeof e.ip)))
            n++;
    return n;
}

// Looks at the database rows themselves, not at the library's status call. The text must match the
// stored form, and a row with another deny value does not count.
bool denied(const std::string &ip)
{
    for (const auto &r : db_rows())
        if (r.ip == ip && r.deny == 1)
            return true;
    return false;
}

// Compares whole records, including the bytes after the address's terminator, so an expected
// record must be a copy of the seeded one or be zero-filled there.
bool same_record(const AutoBlockEntry &a, const AutoBlockEntry &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Tests that do not call write_settings rely on the sandbox's own settings, under which the third
// failure blocks.
class CountTest : public SandboxTest {};

TEST_F(CountTest, NullAddressFails)
{
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(nullptr, "sshd"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// Loopback in any written form, and a name that resolves to it, is never
// counted nor blocked; the other addresses of the same name are.
TEST_F(CountTest, LoopbackInAnyFormIsNeverCountedOrBlocked)
{
    // 2 and 10 are Linux's AF_INET and AF_INET6. The ordinary address sits between two loopback
    // ones, so skipping a loopback entry must not end the walk over the results.
    fake::set_lookup("both.example", {resolved("127.0.0.1", 2), resolved("192.0.2.1", 2), resolved("::1", 10)});
    // Three reports of each text would reach the threshold if loopback were counted.
    for (const char *text : {"127.0.0.1", "::ffff:127.0.0.1", "::FFFF:7f00:1", "::1", "0:0:0:0:0:0:0:1",
                             "localhost"})
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(text, "sshd"), 0) << text;
    // The attempt file does not even exist yet: a loopback report returns success without creating
    // it.
    EXPECT_NE(access(kAttempts.c_str(), F_OK), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("both.example", "sshd"), 0);
    EXPECT_EQ(VEXOAutoBlockIpStatus("192.0.2.1"), AUTOBLOCK_STATUS_DENY);
    for (const char *ip : {"127.0.0.1", "::1"})
        EXPECT_EQ(VEXOAutoBlockIpStatus(ip), AUTOBLOCK_STATUS_NONE) << ip;
    EXPECT_EQ(read_jsonl(VEXO_EVENTS_PATH).size(), 1u);
}

// Every spelling of one client counts as one address, recorded in its
// present form, and the reset clears whatever spelling it is given.
TEST_F(CountTest, SpellingsOfOneAddressCountTogether)
{
    static const struct {
        const char *spellings[3];
        const char *present;
    } cases[] = {
        {{"::ffff:10.0.0.5", "10.0.0.5", "::FFFF:10.0.0.5"}, "10.0.0.5"},
        {{"2001:DB8::7", "2001:db8:0:0::7", "2001:0db8::0007"}, "2001:db8::7"},
    };
    // Two spellings give a count of 2, the third spelling resets it to 0, and then one report in
    // each spelling makes 3 and blocks. If spellings were counted apart, each would stay below the
    // threshold in that last round.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.present);
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(c.spellings[0], "sshd"), 0);
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(c.spellings[1], "sshd"), 0);
        EXPECT_EQ(live_records_of(c.present), 2);
        EXPECT_EQ(VEXOAutoBlockFailLoginReset(c.spellings[2]), 0);
        EXPECT_EQ(live_records_of(c.present), 0) << "the reset missed a spelling";
        for (const char *text : c.spellings)
            EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(text, "sshd"), 0);
        EXPECT_EQ(VEXOAutoBlockIpStatus(c.present), AUTOBLOCK_STATUS_DENY) << "not blocked on the third";
    }
}

TEST_F(CountTest, FirstAttemptCreatesTheFileWithMode0666AndOneRecord)
{
    // With this mask a plain open with mode 0666 would leave 0644, so the mode checked below shows
    // that the caller's umask does not narrow the file's permissions.
    mode_t old = umask(022);
    int fds = open_fd_count();
    int32_t before = now();
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_EQ(open_fd_count(), fds);
    // umask() returns the mask it replaces, so this line both restores the test's mask and checks
    // that the call left 022 in force.
    EXPECT_EQ(umask(old), 022);
    struct stat st;
    ASSERT_EQ(::stat(kAttempts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    auto records = read_records(kAttempts);
    // One record is 44 bytes, so this size also guarantees that records[0] exists for the lines
    // below.
    ASSERT_EQ(st.st_size, 44);
    // The expected record borrows the time that was written, so the comparison is about the
    // address and the bytes behind it; the time is checked separately, between before and now().
    AutoBlockEntry expected = entry(records[0].time, "192.0.2.1");
    EXPECT_TRUE(same_record(records[0], expected)) << "bytes after the text are zero";
    EXPECT_GE(records[0].time, before);
    EXPECT_LE(records[0].time, now());
}

TEST_F(CountTest, EmptyFileReceivesTheAttemptAsItsOnlyRecord)
{
    // An existing file of size 0 is a different case from a missing one: there is nothing to
    // create and no slot to reuse.
    write_records(kAttempts, {});
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    auto records = read_records(kAttempts);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].ip, "192.0.2.1");
}

TEST_F(CountTest, ThirdFailureInsideWindowClearsTheAttemptsAndBlocks)
{
    // A live record of another client, there to show that the clearing at the block touches just
    // the blocked address.
    write_records(kAttempts, {entry(now() - 30, "198.51.100.8")});
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
        EXPECT_EQ(live_records_of("192.0.2.1"), i);
        EXPECT_FALSE(denied("192.0.2.1"));
    }
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.1"));
    // The third attempt is recorded and counted first, then cleared with the two before it once
    // the block is made.
    EXPECT_EQ(live_records_of("192.0.2.1"), 0);
    EXPECT_EQ(live_records_of("198.51.100.8"), 1);
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["args"][0], "192.0.2.1");
    EXPECT_EQ(events[0]["args"][1], "sshd");
    auto sent = read_jsonl(VEXO_NOTIFY_PATH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["values"]["%AUTOBLOCK_ATTEMPTS%"], "3");
}

// The first of three attempts is 10 minutes old or more: it is stale, so the
// count is 2. A little younger, it still counts.
TEST_F(CountTest, ThirdAttemptTenMinutesAfterTheFirstDoesNotBlock)
{
    struct {
        int first_age;
        // The window is 10 minutes, 600 seconds, and its edge is already stale. With a first
        // attempt aged 600 the count is the one aged 60 plus the new one, 2; aged 590 it is 3 and
        // blocks. The 10 seconds to spare absorb clock movement between now() and the library's
        // own reading of the time.
        bool blocked;
    } cases[] = {{600, false}, {601, false}, {590, true}};
    for (const auto &c : cases) {
        // Each case needs an empty database and attempt file, and the settings have to be written
        // again after the reset.
        reset_sandbox();
        write_settings(3, 10, 1);
        int32_t t = now();
        write_records(kAttempts, {entry(t - c.first_age, "192.0.2.1"), entry(t - 60, "192.0.2.1")});
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", nullptr), 0);
        EXPECT_EQ(denied("192.0.2.1"), c.blocked) << c.first_age;
        if (!c.blocked) {
            // The stale record took the new attempt: no growth.
            auto records = read_records(kAttempts);
            ASSERT_EQ(records.size(), 2u);
            EXPECT_GE(records[0].time, t);
        }
    }
}

TEST_F(CountTest, NewAttemptTakesTheFirstStaleSlotAndLaterStaleSlotsAreCleared)
{
    // With a threshold of 2, the new attempt and the address's own stale record would block if the
    // stale one were counted.
    write_settings(2, 10, 1);
    int32_t t = now();
    AutoBlockEntry other = entry(t - 20, "198.51.100.2");
    // The empty text marks the slot as free. Its time of 77 would be long out of the window, yet
    // the slot is not zeroed as a stale record is.
    AutoBlockEntry free_slot = entry(77, "");
    std::memcpy(free_slot.ip + 1, "left", 4); // a free slot's bytes stay as they are
    // Slot 0 is 700 seconds old, past the 600-second window, and takes the new attempt. Slot 1 is
    // live and stays. Slot 2 is stale too, but the attempt already has its place, so it is zeroed.
    // Slot 3 is free and stays byte for byte.
    write_records(kAttempts, {entry(t - 700, "198.51.100.1"), other, entry(t - 900, "192.0.2.1"), free_slot});
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    auto records = read_records(kAttempts);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_STREQ(records[0].ip, "192.0.2.1");
    EXPECT_GE(records[0].time, t);
    EXPECT_TRUE(same_record(records[1], other));
    EXPECT_TRUE(same_record(records[2], AutoBlockEntry{}));
    EXPECT_TRUE(same_record(records[3], free_slot));
    EXPECT_FALSE(denied("192.0.2.1")) << "the stale record of the address must not count";
}

TEST_F(CountTest, FileOfLiveRecordsGrowsByExactlyOneRecord)
{
    int32_t t = now();
    std::vector<AutoBlockEntry> seeded = {entry(t - 5, "198.51.100.1"), entry(t - 4, "198.51.100.2"),
                                          entry(t - 3, "198.51.100.3")};
    // No slot here is stale or free, so the attempt has to be appended: 3 records become 4, 176
    // bytes, and the seeded ones keep their positions.
    write_records(kAttempts, seeded);
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    auto records = read_records(kAttempts);
    ASSERT_EQ(read_file(kAttempts).size(), 4u * 44u);
    for (size_t i = 0; i < seeded.size(); i++)
        EXPECT_TRUE(same_record(records[i], seeded[i])) << i;
    EXPECT_STREQ(records[3].ip, "192.0.2.1");
}

TEST_F(CountTest, StaleSlotInTheLastChunkReceivesTheAttempt)
{
    int32_t t = now();
    std::vector<AutoBlockEntry> seeded;
    for (int i = 0; i < AUTOBLOCK_CHUNK_RECORDS; i++)
        seeded.push_back(entry(t - 1, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    seeded.push_back(entry(t - 3600, "198.51.100.1"));
    write_records(kAttempts, seeded);
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    auto records = read_records(kAttempts);
    ASSERT_EQ(records.size(), 4097u);
    EXPECT_STREQ(records[4096].ip, "192.0.2.1");
    EXPECT_GE(records[4096].time, t);
    // The last record of the first chunk must be untouched; a slot offset taken relative to the
    // wrong chunk would show here or in the record count.
    EXPECT_TRUE(same_record(records[4095], seeded[4095]));
}

TEST_F(CountTest, CountSpansChunks)
{
    int32_t t = now();
    std::vector<AutoBlockEntry> seeded(AUTOBLOCK_CHUNK_RECORDS + 10, entry(t - 1, "10.9.9.9"));
    // One record of the address lies in each chunk, at index 5 and at index 4099. Only a count
    // carried from one chunk to the next reaches 3 with the new attempt.
    seeded[5] = entry(t - 2, "192.0.2.1");
    seeded[AUTOBLOCK_CHUNK_RECORDS + 3] = entry(t - 2, "192.0.2.1");
    write_records(kAttempts, seeded);
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.1"));
}

// With a window of 0 every record not dated after now is stale; so is one
// dated more than a minute ahead, whatever the window.
TEST_F(CountTest, ZeroMinuteWindowKeepsOneAttemptAndCountsOne)
{
    write_settings(2, 0, 1);
    int32_t t = now();
    AutoBlockEntry future = entry(t + 30, "198.51.100.5");
    // Slot 0 lies 30 seconds ahead, within the minute allowed, and stays. Slot 1 is stale and
    // takes the attempt. Slot 2, 1000 seconds ahead, and slot 3, in the past, are zeroed. The next
    // two reports find slot 1 stale again and overwrite it, so the count stays at 1, below the
    // threshold of 2.
    write_records(kAttempts, {future, entry(t - 1, "192.0.2.1"), entry(t + 1000, "198.51.100.6"),
                              entry(t - 2, "192.0.2.1")});
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    auto records = read_records(kAttempts);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(same_record(records[0], future));
    EXPECT_STREQ(records[1].ip, "192.0.2.1");
    for (size_t i = 2; i < records.size(); i++)
        EXPECT_TRUE(same_record(records[i], AutoBlockEntry{})) << i;
    EXPECT_FALSE(denied("192.0.2.1"));
}

TEST_F(CountTest, ZeroAttemptsRecordsButNeverBlocks)
{
    // A threshold of 0 turns blocking off instead of being met at once by a count of 1. The
    // attempts are still recorded, one slot for each report.
    write_settings(0, 10, 1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_EQ(live_records_of("192.0.2.1"), 5);
    EXPECT_NE(access(VEXO_DB_PATH, F_OK), 0) << "the database is never opened";
}

TEST_F(CountTest, OneAttemptBlocksAtTheFirstFailure)
{
    write_settings(1, 10, 1);
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.1"));
    // The attempt that causes the block is cleared as well, so no live record of the address
    // remains.
    EXPECT_EQ(live_records_of("192.0.2.1"), 0);
}

// A window whose end lies beyond the 32-bit range still contains a recent
// record: the end is computed wide, not wrapped into the past.
TEST_F(CountTest, HugeWindowStillCountsRecentAttempts)
{
    // INT32_MAX / 60 is 35791394 minutes, or 2147483640 seconds. Added to a present-day time this
    // passes INT32_MAX; a wrapped sum would make the seeded record look stale, leaving a count of
    // 1 and no block.
    write_settings(2, INT32_MAX / 60, 1);
    write_records(kAttempts, {entry(now() - 100, "192.0.2.1")});
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.1"));
}

TEST_F(CountTest, NameResolvingToTwoAddressesCountsEachOnce)
{
    fake::set_lookup("portal.example", {resolved("192.0.2.30", 2), resolved("2001:db8::30", 10)});
    // Each report adds one record for each resolved address, and the counts stay separate: two
    // reports give 2 and 2, not a shared 4 that would already have blocked.
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("portal.example", "httpd"), 0);
        EXPECT_EQ(live_records_of("192.0.2.30"), i);
        EXPECT_EQ(live_records_of("2001:db8::30"), i);
    }
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("portal.example", "httpd"), 0);
    EXPECT_TRUE(denied("192.0.2.30"));
    EXPECT_TRUE(denied("2001:db8::30"));
    // One notification for each blocked address, not one for the reported name.
    EXPECT_EQ(read_jsonl(VEXO_NOTIFY_PATH).size(), 2u);
}

TEST_F(CountTest, ResolvedEntryOfAnotherFamilyIsSkipped)
{
    // The entry of family 1 comes first, so the test also shows that it is logged and passed over
    // while the rest of the list is still counted.
    fake::set_lookup("odd.example", {resolved("not-an-ip", 1), resolved("192.0.2.31", 2)});
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("odd.example", "sshd"), 0);
    EXPECT_TRUE(syslog_contains("addr [not-an-ip] neither ipv4 nor ipv6 ip, addrType:[1]"));
    EXPECT_EQ(live_records_of("192.0.2.31"), 1);
    EXPECT_EQ(live_records_of("not-an-ip"), 0);
}

TEST_F(CountTest, LookupWithoutResultFailsWithTheLookupsReason)
{
    fake::set_lookup_failure("nowhere.example");
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("nowhere.example", "sshd"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    // The name is resolved before the attempt file is touched, so a failed lookup leaves no file
    // behind.
    EXPECT_NE(access(kAttempts.c_str(), F_OK), 0);
}

TEST_F(CountTest, UnreadableSettingsRecordWithZeroWindowAndNeverBlock)
{
    // A failed settings read does not fail the report; it goes on as if window and threshold were
    // 0. Each attempt is then stale for the next one, which reuses its slot, and no count leads to
    // a block.
    fake::fail_settings(ERR_FILE_NOT_FOUND);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_EQ(read_records(kAttempts).size(), 1u) << "each attempt replaces the one before";
    EXPECT_EQ(live_records_of("192.0.2.1"), 1);
    EXPECT_TRUE(syslog_contains("Fail to get autoblock config. [0x0700 double.cc:"));
    EXPECT_NE(access(VEXO_DB_PATH, F_OK), 0);
}

TEST_F(CountTest, HostNameFailureStillBlocksAndWritesTheEvent)
{
    fake::fail_hostname(true);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    // The report returned 0, yet the last error still holds the host name failure: a successful
    // return does not mean that the error value is clear.
    EXPECT_EQ(VLIBCErrGet(), ERR_HOSTNAME_FAILED);
    EXPECT_TRUE(denied("192.0.2.1"));
    EXPECT_EQ(read_jsonl(VEXO_EVENTS_PATH).size(), 1u);
    // The notification is the one part lost with the host name; the block and its event do not
    // depend on it.
    EXPECT_TRUE(read_jsonl(VEXO_NOTIFY_PATH).empty());
}

// Settings reads: 1 the counting, 2 the block, 3 the reset. The block comes
// first: a failed block keeps the attempts, so the next failure blocks.
TEST_F(CountTest, ResetOrBlockFailureIsLoggedAndTheReportStillSucceeds)
{
    struct {
        // Picks which settings read of the report fails. Both cases leave 3 records: after a
        // failed block the reset is not carried out, and in the other case the reset itself fails
        // although the block stands.
        int failing_read;
        const char *message;
        int left;
        bool blocked;
    } cases[] = {
        {2, "VEXOAutoBlockIPAdd() failed!! szIP=[192.0.2.1], vexoerr=[0x0700]", 3, false},
        {3, "VEXOAutoBlockResetByIP() failed!! szIP=[192.0.2.1], vexoerr=[0x0700]", 3, true},
    };
    for (const auto &c : cases) {
        reset_sandbox();
        write_settings(3, 10, 1);
        clear_syslog();
        fake::fail_nth(fake::Kind::Settings, c.failing_read);
        // Two live records, so the report below is the third attempt and goes on to the block and
        // the reset.
        write_records(kAttempts, {entry(now() - 5, "192.0.2.1"), entry(now() - 4, "192.0.2.1")});
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
        EXPECT_EQ(denied("192.0.2.1"), c.blocked);
        EXPECT_TRUE(syslog_contains(c.message)) << c.failing_read;
        EXPECT_EQ(live_records_of("192.0.2.1"), c.left) << c.failing_read;
        // The failure applied to one read of the first report, so this report reads its settings
        // normally. It brings the count to 4, past the threshold of 3, which blocks just as well
        // as meeting it exactly, and this time the records are cleared.
        if (!c.blocked) {
            EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
            EXPECT_TRUE(denied("192.0.2.1")) << "the next failure blocks";
            EXPECT_EQ(live_records_of("192.0.2.1"), 0);
        }
    }
}

// A lock held for ever costs about a second; the attempt is kept for root
// in the pending store instead of the file, and counted.
TEST_F(CountTest, LockedFileSendsTheAttemptToThePendingStore)
{
    std::vector<AutoBlockEntry> seeded = {entry(now() - 5, "198.51.100.1")};
    write_records(kAttempts, seeded);
    int holder = ::open(kAttempts.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An flock belongs to the open file description, so this lock also holds off the library's own
    // open of the file, although both are in one process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    ::close(holder);
    EXPECT_TRUE(syslog_contains("VEXOAutoBlockFileLock() failed!! szFile=[" + kAttempts + "], vexoerr=[0x0400]"));
    auto records = read_records(kAttempts);
    ASSERT_EQ(records.size(), 1u);
    // The file is unchanged because the attempt went to the pending store, where the count below
    // finds it.
    EXPECT_TRUE(same_record(records[0], seeded[0]));
    EXPECT_EQ(vexo::attempts::count("192.0.2.1", now(), 600), 1);
}

TEST_F(CountTest, SymbolicLinkAtThePathIsNeverFollowed)
{
    std::string target = path("/tmp/elsewhere");
    // The link dangles: its target does not exist, so an open that followed it while creating the
    // file would leave a new file there.
    ASSERT_EQ(::symlink(target.c_str(), kAttempts.c_str()), 0);
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    EXPECT_TRUE(syslog_contains("VEXOAutoBlockFileLock() failed!!"));
}

// Another reporter creates the file between our status check and our open:
// its records are kept and counted, not truncated away.
TEST_F(CountTest, FileCreatedAfterTheStatusCheckKeepsItsRecords)
{
    int32_t t = now();
    // The report's stat finds no file, then the hook creates one with two records. Kept, they make
    // 3 with the new attempt and block. The hook runs once, so a later stat of the path cannot
    // write the seed again over the result.
    after_next_attempt_stat([t] { write_records(kAttempts, {entry(t - 10, "192.0.2.1"), entry(t - 5, "192.0.2.1")}); });
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.1"));
    // Clearing at the block empties the records in place; the file keeps its three slots, 132
    // bytes.
    EXPECT_EQ(read_file(kAttempts).size(), 3u * 44u);
}

// Records appended between the status check and the lock are counted and the
// attempt lands after them.
TEST_F(CountTest, RecordsAppendedBeforeTheLockAreCounted)
{
    int32_t t = now();
    write_records(kAttempts, {entry(t - 10, "192.0.2.1")});
    // The stat sees 44 bytes, but the file holds 88 when it is locked. Working from the earlier
    // size would miss the late record, or put the attempt over it, and the count would be 2
    // instead of 3.
    after_next_attempt_stat([t] {
        AutoBlockEntry late = entry(t - 5, "192.0.2.1");
        int fd = ::open(kAttempts.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, &late, sizeof late), 44);
        ::close(fd);
    });
    EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_TRUE(denied("192.0.2.1"));
    EXPECT_EQ(read_file(kAttempts).size(), 3u * 44u);
}

// ---- unprivileged callers ----

class HandOverTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        args_file_ = path("/tmp/tool-args");
    }
    // A stand-in for the privileged tool that writes its argument count and
    // arguments, one a line, and exits with 3.
    void install_tool()
    {
        // The exit status of 3 shows that the tool's own result does not become the report's,
        // which still returns 0. The mode lets the unprivileged user run the script. The redirect
        // target is not quoted in the shell line, so the path must not contain spaces.
        write_file(VEXO_TOOL_PATH, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + args_file_ + "\nexit 3\n", 0755);
    }
    std::string args_file_;
};

TEST_F(HandOverTest, UnprivilegedReportGoesToTheToolWithItsArguments)
{
    SKIP_UNLESS_NOBODY_USABLE();
    install_tool();
    struct {
        const char *service;
        // The first line is the argument count. A null service is left out altogether, giving 2
        // arguments, not passed as an empty third one.
        std::string args;
    } cases[] = {{"sshd", "3\n--attempt\n192.0.2.1\nsshd\n"}, {nullptr, "2\n--attempt\n192.0.2.1\n"}};
    for (const auto &c : cases) {
        ::unlink(args_file_.c_str());
        const char *service = c.service;
        int rc = run_as_nobody([service] { return VEXOAutoBlockFailLoginSetWithService("192.0.2.1", service); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(read_file(args_file_), c.args);
    }
    EXPECT_NE(access(kAttempts.c_str(), F_OK), 0) << "the caller itself touches nothing";
}

TEST_F(HandOverTest, ToolThatDoesNotStartFails)
{
    SKIP_UNLESS_NOBODY_USABLE();
    // No tool is installed here. The last error is read inside the lambda, next to the call that
    // set it, and handed out as the result; 0 means that the report did not return -1.
    int code = run_as_nobody([] {
        int rc = VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd");
        return rc == -1 ? VLIBCErrGet() : 0;
    });
    EXPECT_EQ(code, ERR_OPERATION_FAILED);
}

TEST_F(HandOverTest, UnprivilegedLoopbackRunsNothing)
{
    SKIP_UNLESS_NOBODY_USABLE();
    install_tool();
    int calls = run_as_nobody([] {
        int rc = VEXOAutoBlockFailLoginSetWithService("127.0.0.1", "sshd");
        // The -1 keeps a failed report apart from one that succeeded and started nothing, which
        // gives 0.
        return rc == 0 ? static_cast<int>(fake::exec_calls().size()) : -1;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_NE(access(args_file_.c_str(), F_OK), 0);
}

} // namespace
