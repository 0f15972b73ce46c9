// Clearing an address's failed attempts from the attempt file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "attempt/pending.h"
#include "fastsleep/fastsleep.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

// Runs VEXOAutoBlockFailLoginReset and its list form, resetFailLogin, against an attempt file in
// the sandbox. The usual course is to write records, call the reset and read the file back,
// because a 0 from the call does not prove that a record was cleared. Clearing zeroes a record
// where it stands, so the number and order of records stay the same and the tests can check them
// by index. now_ is read once in SetUp, which gives record ages and later comparisons the same
// base. Name lookups and settings come from the fake namespace, which can be told to fail and
// counts calls.
class FailLoginResetTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        now_ = static_cast<int32_t>(::time(nullptr));
    }
    std::string attempts() const { return VEXO_ATTEMPT_PATH; }
    int32_t now_ = 0;
};

// Settings 3 attempts in 10 minutes: a record older than 600 s is stale.
TEST_F(FailLoginResetTest, RecordsInsideTheWindowAreClearedAndStaleOnesStay)
{
    write_records(attempts(), {entry(now_ - 10, "10.0.0.1"), entry(now_ - 700, "10.0.0.1"), entry(now_ - 20, "10.0.0.2"),
                               entry(now_ - 30, "10.0.0.1"), entry(now_ - 700, "10.0.0.2"), entry(now_ - 40, "10.0.0.1")});
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), 0);
    auto r = read_records(attempts());
    ASSERT_EQ(r.size(), 6u);
    const AutoBlockEntry cleared{};
    // The whole record is compared, so a reset that zeroed only the time and left the address text
    // behind would fail.
    for (size_t i : {0u, 3u, 5u})
        EXPECT_EQ(std::memcmp(&r[i], &cleared, sizeof cleared), 0) << i;
    EXPECT_EQ(r[1].time, now_ - 700);
    EXPECT_STREQ(r[1].ip, "10.0.0.1");
    EXPECT_EQ(r[2].time, now_ - 20);
    EXPECT_STREQ(r[4].ip, "10.0.0.2");
}


TEST_F(FailLoginResetTest, NullAddressIsRefused)
{
    EXPECT_EQ(VEXOAutoBlockFailLoginReset(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    // The recorded source file shows that the reset itself refused the argument, before handing it
    // to the lookup.
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_fail_login_reset.cc");
}

TEST_F(FailLoginResetTest, LookupWithoutResultFailsWithTheLookupsCode)
{
    write_records(attempts(), {entry(now_, "10.0.0.1")});
    fake::set_lookup_failure("nowhere.example");
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("nowhere.example"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    // The error still names the lookup's source file, so the reset passes that error on instead of
    // setting its own.
    EXPECT_STREQ(VLIBCErrorGetFile(), "double.cc");
    EXPECT_EQ(read_records(attempts())[0].time, now_);
}

TEST_F(FailLoginResetTest, MissingOrEmptyFileNeedsNoSettingsAndIsLeftAsItIs)
{
    // Settings are made to fail first, so a reset that needed them could not answer 0 in either
    // case below.
    fake::fail_settings(ERR_OPERATION_FAILED);
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), 0);
    EXPECT_NE(::access(attempts().c_str(), F_OK), 0) << "the reset created the attempt file";
    write_file(attempts(), "", 0666);
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), 0);
    EXPECT_EQ(fake::calls(fake::Kind::Settings), 0);
    EXPECT_TRUE(syslog_lines().empty());
}

TEST_F(FailLoginResetTest, UnreadableStatusOrSettingsFail)
{
    // A record must exist here: with a missing or empty file the reset answers 0 without asking
    // for settings.
    write_records(attempts(), {entry(now_, "10.0.0.1")});
    fake::fail_settings(ERR_OPERATION_FAILED);
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_TRUE(syslog_lines().empty());
    EXPECT_EQ(read_records(attempts())[0].time, now_);

    // The attempt file's directory is not a directory: stat fails with ENOTDIR.
    std::filesystem::remove_all(path("/tmp"));
    // ENOTDIR has to be told apart from ENOENT, which means a missing file and would answer 0.
    write_file(path("/tmp"), "not a directory");
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_STAT_FAILED);
    EXPECT_THAT(syslog_lines(), ::testing::ElementsAre(::testing::MatchesRegex(
                                    "autoblock_fail_login_reset\\.cc:[0-9]+ Fail to stat \\[" + attempts() +
                                    "\\], errno=\\[20/Not a directory\\]")));
}

TEST_F(FailLoginResetTest, ZeroWindowClearsEveryRecordOfTheAddress)
{
    // A window of 0 means no age limit, not a window of zero seconds: the record with time 1 is
    // decades old and is still cleared.
    write_settings(3, 0, 1);
    write_records(attempts(), {entry(1, "10.0.0.1"), entry(now_, "10.0.0.1"), entry(2, "10.0.0.2")});
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), 0);
    auto r = read_records(attempts());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].time, 0);
    EXPECT_EQ(r[1].time, 0);
    EXPECT_EQ(r[2].time, 2);
    EXPECT_STREQ(r[2].ip, "10.0.0.2");
}

// The records hold the lookup's output, so a name or another written form
// clears the records of every address it resolves to.
TEST_F(FailLoginResetTest, NameClearsTheRecordsOfEveryAddressItResolvesTo)
{
    fake::set_lookup("host.example", {resolved("10.0.0.1", AF_INET), resolved("fe80::1", AF_INET6)});
    // The records stand in the opposite order to the lookup's results, with another address
    // between them, so clearing cannot depend on the two orders matching.
    write_records(attempts(), {entry(now_, "fe80::1"), entry(now_, "10.0.0.2"), entry(now_, "10.0.0.1")});
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("host.example"), 0);
    auto r = read_records(attempts());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].time, 0);
    EXPECT_STREQ(r[1].ip, "10.0.0.2");
    EXPECT_EQ(r[2].time, 0);

    write_records(attempts(), {entry(now_, "fe80::1")});
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("FE80:0:0::1"), 0); // the stand-in prints it as fe80::1
    EXPECT_EQ(read_records(attempts())[0].time, 0);
}

// Each resolved address is one walk with its own 30-second bound; a walk that
// times out leaves its reason and the call still answers 0. Root records the
// unfinished reset in the pending store: the records no longer count.
TEST_F(FailLoginResetTest, FileLockedByAnotherProcessCostsTheBoundPerAddressAndIsRecordedPending)
{
    fake::set_lookup("host.example", {resolved("10.0.0.1", AF_INET), resolved("10.0.0.2", AF_INET)});
    write_records(attempts(), {entry(now_, "10.0.0.1"), entry(now_, "10.0.0.2")});
    // A shared lock is enough to hold the reset up, because clearing needs an exclusive one.
    LockHolder holder(attempts(), LOCK_SH);
    ASSERT_TRUE(holder.holding());
    reset_sleep_counts();
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("host.example"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
    // Two addresses at 30 s each make 60,000,000 microseconds of pauses; the upper limit leaves 10
    // ms for overshoot.
    EXPECT_GE(slept_micros(), 60'000'000);
    EXPECT_LT(slept_micros(), 60'010'000);
    EXPECT_EQ(syslog_lines().size(), 2u);
    holder.release();
    // The record in the file keeps its time, so the zero counts below can only come from the
    // pending store.
    EXPECT_EQ(read_records(attempts())[1].time, now_);
    EXPECT_EQ(vexo::attempts::count("10.0.0.1", now_, 600), 0);
    EXPECT_EQ(vexo::attempts::count("10.0.0.2", now_, 600), 0);
}

TEST_F(FailLoginResetTest, SymbolicLinkAtTheAttemptPathIsNeverFollowed)
{
    const std::string target = path("/tmp/elsewhere");
    ASSERT_EQ(::symlink(target.c_str(), attempts().c_str()), 0);
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), 0); // dangling: nothing to clear
    EXPECT_NE(::access(target.c_str(), F_OK), 0);

    // The same link now leads to a real file. The call still answers 0, so only the error code and
    // the unchanged bytes show that nothing was cleared.
    write_records(target, {entry(now_, "10.0.0.1")});
    const std::string before = read_file(target);
    EXPECT_EQ(VEXOAutoBlockFailLoginReset("10.0.0.1"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
    EXPECT_EQ(read_file(target), before);
}

// Mode 0666 lets an unprivileged process clear records in root's file.
TEST_F(FailLoginResetTest, UnprivilegedProcessClearsThroughTheFilesMode)
{
    SKIP_UNLESS_NOBODY_USABLE();
    write_records(attempts(), {entry(now_, "10.0.0.1"), entry(now_, "10.0.0.2")});
    // With root as owner and group, the unprivileged process can write only through the mode's
    // bits for others.
    ASSERT_EQ(::chown(attempts().c_str(), 0, 0), 0);
    EXPECT_EQ(run_as_nobody([] { return VEXOAutoBlockFailLoginReset("10.0.0.1"); }), 0);
    auto r = read_records(attempts());
    EXPECT_EQ(r[0].time, 0);
    EXPECT_EQ(r[1].time, now_);
}

TEST_F(FailLoginResetTest, ListResetClearsEveryItemAndIgnoresAnEmptyOrMissingList)
{
    write_records(attempts(), {entry(now_, "10.0.0.1"), entry(now_, "10.0.0.2"), entry(now_, "10.0.0.3")});
    resetFailLogin(nullptr);
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    ASSERT_NE(list, nullptr);
    resetFailLogin(list);
    // No lookup so far proves that neither the null nor the empty list started a reset.
    EXPECT_EQ(fake::calls(fake::Kind::Lookup), 0);
    ASSERT_GE(VLIBCSzListPush(&list, "10.0.0.3"), 0);
    ASSERT_GE(VLIBCSzListPush(&list, "10.0.0.1"), 0);
    resetFailLogin(list);
    VLIBCSzListFree(list);
    auto r = read_records(attempts());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].time, 0);
    EXPECT_EQ(r[1].time, now_);
    EXPECT_EQ(r[2].time, 0);
    // One lookup for each pushed item, counted from the 0 checked above.
    EXPECT_EQ(fake::calls(fake::Kind::Lookup), 2);
}

} // namespace
} // namespace vexotest
