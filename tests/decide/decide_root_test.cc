// The root branch of the three decisions: settings, address forms, the
// lookup of several addresses and the database rows behind each answer.
#include <arpa/inet.h>
#include <ctime>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "core/paths.h"
#include "support/sandbox.h"
#include "support/db_rows.h"

namespace {

using namespace vexotest;

// The tests that expect a 1 without calling write_settings() rely on the sandbox's own settings
// switching the feature on. in() turns an offset into an absolute expiry time: in(-10) has already
// passed, in(3600) is an hour ahead.
class DecideTest : public SandboxTest {
protected:
    // A row for a numeric address, stored under its present and standard forms.
    static int32_t in(int seconds) { return static_cast<int32_t>(std::time(nullptr)) + seconds; }
};

TEST_F(DecideTest, EnabledWhenAttemptsOrWindowIsNotZero)
{
    // Attempts alone (4, 0) or minutes alone (0, 5) switch the feature on; days alone (0, 0, 7) do
    // not.
    static const struct {
        int attempts, minutes, days, enabled;
    } cases[] = {
        {3, 10, 1, 1}, {0, 5, 1, 1}, {4, 0, 0, 1}, {0, 0, 7, 0}, {0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        write_settings(c.attempts, c.minutes, c.days);
        EXPECT_EQ(VEXOAutoBlockIsEnabled(), c.enabled) << c.attempts << "/" << c.minutes << "/" << c.days;
    }
}

TEST_F(DecideTest, EnabledCheckAnswersZeroWithoutUnlockingWhenTheLockFails)
{
    // Fails the first lock request. The check then has to stop before it reads the settings, and
    // must not release a lock it never got.
    fake::fail_nth(fake::Kind::FileLock, 1);
    EXPECT_EQ(VEXOAutoBlockIsEnabled(), 0);
    EXPECT_EQ(fake::calls(fake::Kind::Settings), 0);
    EXPECT_EQ(fake::calls(fake::Kind::FileUnlock), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
    EXPECT_STREQ(VLIBCErrorGetFile(), "double.cc"); // the callee's reason is kept
    EXPECT_TRUE(syslog_contains("autoblock_is_enabled.cc:"));
    EXPECT_TRUE(syslog_contains(" VLIBCFileLock() failed!! file=[" + path("/etc/vexoinfo.conf") + "], vexoerr=[0x0400]"));
}

TEST_F(DecideTest, EnabledCheckReleasesTheLockWhenTheSettingsCannotBeRead)
{
    // The lock is already held when the read fails, so exactly one unlock has to follow, and the
    // error left behind is still that of the read.
    fake::fail_settings(ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VEXOAutoBlockIsEnabled(), 0);
    EXPECT_EQ(fake::calls(fake::Kind::FileUnlock), 1);
    EXPECT_EQ(VLIBCErrGet(), ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(syslog_contains(" Fail to get auto block configuration from " + path("/etc/vexoinfo.conf") +
                                ". vexoerr=[0x0700]"));
}

TEST_F(DecideTest, EnabledCheckKeepsItsAnswerWhenTheUnlockFails)
{
    // The answer is already known when the lock is released, so a failed unlock is only logged and
    // does not turn the 1 into a 0.
    fake::fail_nth(fake::Kind::FileUnlock, 1);
    EXPECT_EQ(VEXOAutoBlockIsEnabled(), 1);
    EXPECT_TRUE(syslog_contains(" VLIBCFileUnlock() failed!! file=[" + path("/etc/vexoinfo.conf") +
                                "], vexoerr=[0x2A00]"));
}

TEST_F(DecideTest, NullAddressAnswersZeroWithBadParameters)
{
    EXPECT_EQ(VEXOAutoBlockCheckDenied(nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_check_denied.cc");
    // Clears the recorded error, so that the checks below cannot pass on what the first call left.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList(nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_in_white_list.cc");
}

TEST_F(DecideTest, DenyRowsCountOnlyWhileTheFeatureIsOnButAllowRowsAlways)
{
    put_row({"10.0.0.5", 1});
    put_row({"10.0.0.6", 0});
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.5"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.6"), 0);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.7"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("10.0.0.6"), 1);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("10.0.0.5"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("10.0.0.7"), 0);

    // No attempts and no minutes switch the feature off, whatever the days say. The lookup count
    // is taken here because the calls above have already raised it; only a further rise would
    // matter.
    write_settings(0, 0, 1);
    int lookups = fake::calls(fake::Kind::Lookup);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.5"), 0);
    EXPECT_EQ(fake::calls(fake::Kind::Lookup), lookups); // switched off: not even resolved
    EXPECT_EQ(VEXOAutoBlockInWhiteList("10.0.0.6"), 1);
    EXPECT_TRUE(fake::exec_calls().empty()); // root never asks the tool
}

TEST_F(DecideTest, ExpiredRowsAreNeitherDeniedNorAllowed)
{
    // The fourth field is the expiry time. Each kind of row appears once expired and once with an
    // hour left, so a 0 for the first pair comes from the expiry and not from the kind of row.
    put_row({"10.0.0.5", 1, {}, in(-10)});
    put_row({"10.0.0.6", 0, {}, in(-10)});
    put_row({"10.0.0.7", 1, {}, in(3600)});
    put_row({"10.0.0.8", 0, {}, in(3600)});
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.5"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("10.0.0.6"), 0);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.7"), 1);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("10.0.0.8"), 1);
}

TEST_F(DecideTest, OnlyTheIPv4LoopbackIsAllowedWithoutARow)
{
    static const struct {
        const char *address;
        int allowed;
    } cases[] = {
        {"127.0.0.1", 1}, {"::ffff:127.0.0.1", 1}, {"::FFFF:7F00:1", 1}, {"::1", 0}, {"127.0.0.2", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VEXOAutoBlockInWhiteList(c.address), c.allowed) << c.address;
        // Being allowed is not the opposite of being denied: the addresses that are not allowed
        // are not denied either.
        EXPECT_EQ(VEXOAutoBlockCheckDenied(c.address), 0) << c.address;
    }
}

TEST_F(DecideTest, EveryWrittenFormOfAnAddressFindsItsRow)
{
    put_row({"192.168.1.10", 1});
    put_row({"2001:db8::1", 0});
    EXPECT_EQ(VEXOAutoBlockCheckDenied("::ffff:192.168.1.10"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("::FFFF:C0A8:010A"), 1);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("2001:DB8:0:0:0:0:0:1"), 1);
}

TEST_F(DecideTest, NameIsDecidedByAnyOfItsAddresses)
{
    // Each row matches only the last address of its name, so the queries below succeed only if the
    // walk goes on past addresses that have no row.
    put_row({"2001:db8::7", 1});
    put_row({"10.0.0.9", 0});
    // An entry that has no present form is skipped, not the end of the walk.
    fake::set_lookup("denied.test", {resolved("10.0.0.1", AF_INET), resolved("bogus", AF_INET),
                                     resolved("2001:db8::7", AF_INET6)});
    fake::set_lookup("allowed.test", {resolved("10.0.0.1", AF_INET), resolved("10.0.0.9", AF_INET)});
    // ::1 comes first and is not allowed by itself; the answer has to come from the second
    // address.
    fake::set_lookup("loopback.test", {resolved("::1", AF_INET6), resolved("127.0.0.1", AF_INET)});
    fake::set_lookup("plain.test", {resolved("10.0.0.1", AF_INET), resolved("10.0.0.2", AF_INET)});
    // Taken before the queries, which end in different ways: at a match, at the loopback, or after
    // the last address without a match.
    int fds = open_fd_count();

    EXPECT_EQ(VEXOAutoBlockCheckDenied("denied.test"), 1);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("denied.test"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("allowed.test"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("allowed.test"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("loopback.test"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("plain.test"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("plain.test"), 0);
    EXPECT_EQ(open_fd_count(), fds); // the database is closed on every path
}

TEST_F(DecideTest, AddressThatResolvesToNothingAnswersZero)
{
    // Both queries answer 0 for a failed lookup. The recorded error still names the file of the
    // lookup double, so the decision did not replace it with one of its own.
    fake::set_lookup_failure("gone.test");
    EXPECT_EQ(VEXOAutoBlockCheckDenied("gone.test"), 0);
    EXPECT_EQ(VEXOAutoBlockInWhiteList("gone.test"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "double.cc");
}

TEST_F(DecideTest, DatabaseThatCannotBeOpenedAnswersZeroEvenForTheLoopback)
{
    // A directory where the database belongs: it exists, so the failed open
    // leaves it alone and every call fails the same way.
    ASSERT_EQ(::mkdir(VEXO_DB_PATH, 0700), 0);
    // The loopback needs no row, yet it is allowed only once the database has opened; here the
    // failed open decides first.
    EXPECT_EQ(VEXOAutoBlockInWhiteList("127.0.0.1"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_DB_ACCESS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_db_open.cc");
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.0.0.5"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_DB_ACCESS);
}

} // namespace
