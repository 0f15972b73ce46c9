// Row operations of the block database and the status rule.
#include <climits>
#include <ctime>
#include <string>

#include "db_support.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

// Narrowed to the 32 bits in which the library takes and returns its times.
int32_t now32() { return static_cast<int32_t>(time(nullptr)); }

// Gives each test an open handle on the sandbox's database. If the open in SetUp fails, the test
// body is skipped but TearDown still runs.
class DbRowsTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db_), 0);
    }
    void TearDown() override
    {
        // The handle is closed before the base class tears down, the reverse of the order in
        // SetUp.
        VEXOAutoBlockDBClose(db_);
        SandboxTest::TearDown();
    }
    // Takes the times and the flag first and IPStd last, unlike the library call, so that most
    // tests can leave out the replace flag and the text. By default an existing row is kept.
    int add(const char *ip, int32_t recordTime, int32_t expireTime, int deny, int replace = 0,
            const char *ipStd = "STD")
    {
        return VEXOAutoBlockDBIPAdd(db_, ip, ipStd, recordTime, expireTime, deny, replace);
    }
    sqlite3 *db_ = nullptr;
};

// getStatusCode at the boundary second: sampled again until the clock did not
// move during the call, so the expected value is exact.
TEST_F(DbRowsTest, RowExpiringThisSecondKeepsItsListAndTheNextSecondReadsAsAbsent)
{
    for (int deny : {0, 1}) {
        int32_t t;
        int status;
        do {
            t = now32();
            status = getStatusCode(deny, t);
        } while (now32() != t);
        // The status of a row in force has the same number as its deny flag, 0 for allow and 1 for
        // deny.
        EXPECT_EQ(status, deny) << "deny " << deny;
        // Needs no second sampling: t - 1 is already past, and a clock that moves on only makes it
        // older.
        EXPECT_EQ(getStatusCode(deny, t - 1), AUTOBLOCK_STATUS_NONE) << "deny " << deny;
    }
}

TEST_F(DbRowsTest, LookupsApplyTheStatusRuleToEveryKindOfRow)
{
    const int32_t now = now32();
    // An expire time of 0 means no end, so it must be stored as it is; added to now it would
    // become a row that ends this second. The flag absolute keeps the two apart. The offsets of an
    // hour leave room for a slow run.
    static const struct {
        const char *ip;
        int32_t expireTime; // relative to now, unless absolute
        bool absolute;
        int deny;
        int status;
    } cases[] = {
        {"10.0.0.1", 0, true, 1, AUTOBLOCK_STATUS_DENY},   // never expires
        {"10.0.0.2", 0, true, 0, AUTOBLOCK_STATUS_ALLOW},  // allowed for ever
        {"10.0.0.3", 3600, false, 1, AUTOBLOCK_STATUS_DENY},
        {"10.0.0.4", 3600, false, 0, AUTOBLOCK_STATUS_ALLOW},
        {"10.0.0.5", -1, false, 1, AUTOBLOCK_STATUS_NONE}, // expired, not yet released
        {"10.0.0.6", -1, false, 0, AUTOBLOCK_STATUS_NONE}, // expired allow row is not "allowed"
        {"10.0.0.7", -100000, false, 1, AUTOBLOCK_STATUS_NONE},
    };
    for (const auto &c : cases)
        ASSERT_EQ(add(c.ip, now - 10, c.absolute ? c.expireTime : now + c.expireTime, c.deny), 0) << c.ip;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(VEXOAutoBlockDbIpStatus(db_, c.ip), c.status);
        // The outputs start at -5 so that a call which returns 0 without writing them is noticed.
        int32_t status = -5, expire = -5, record = -5;
        ASSERT_EQ(VEXOAutoBlockDbIPStatusDate(db_, c.ip, &status, &expire, &record), 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(expire, c.absolute ? c.expireTime : now + c.expireTime); // also for an expired row
        EXPECT_EQ(record, now - 10);
    }
}

TEST_F(DbRowsTest, AddressWithoutRowReadsAsNoneWithZeroTimes)
{
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db_, "10.9.9.9"), AUTOBLOCK_STATUS_NONE);
    int32_t status = -5, expire = -5, record = -5;
    ASSERT_EQ(VEXOAutoBlockDbIPStatusDate(db_, "10.9.9.9", &status, &expire, &record), 0);
    EXPECT_EQ(status, AUTOBLOCK_STATUS_NONE);
    // An expire time of 0 is also what a permanent row gives, so a caller must tell the two apart
    // by the status, not by the time.
    EXPECT_EQ(expire, 0);
    EXPECT_EQ(record, 0);
}

TEST_F(DbRowsTest, LookupsMatchTheStoredTextExactly)
{
    ASSERT_EQ(add("2001:db8::1", 100, 0, 1), 0);
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db_, "2001:db8::1"), AUTOBLOCK_STATUS_DENY);
    // This and the next spelling name the same IPv6 address, yet neither finds the row: the lookup
    // compares text and does not normalise it. Callers have to pass the form that was stored.
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db_, "2001:DB8::1"), AUTOBLOCK_STATUS_NONE);
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db_, "2001:db8:0:0:0:0:0:1"), AUTOBLOCK_STATUS_NONE);
}

TEST_F(DbRowsTest, TimesAreStoredAsSignExtendedIntegersAndReadBackAsTheirLow32Bits)
{
    ASSERT_EQ(add("10.0.0.1", INT32_MIN, -1, 1), 0);
    // Row holds 64-bit fields, so a time stored without its sign would show: -1 would come back as
    // 4294967295.
    Row r = row_of(db_, "10.0.0.1");
    EXPECT_EQ(r.recordTime, INT32_MIN);
    EXPECT_EQ(r.expireTime, -1);
    // A value beyond 32 bits written by someone else reads as its low half.
    ASSERT_EQ(sqlite3_exec(db_, "UPDATE AutoBlockIP SET RecordTime = 4294967296 + 77, ExpireTime = 4294967296", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // 4294967296 is 2 to the power of 32, so the low half of the record time is 77 and that of the
    // expire time is 0.
    int32_t status = -5, expire = -5, record = -5;
    ASSERT_EQ(VEXOAutoBlockDbIPStatusDate(db_, "10.0.0.1", &status, &expire, &record), 0);
    EXPECT_EQ(record, 77);
    EXPECT_EQ(expire, 0);
    EXPECT_EQ(status, AUTOBLOCK_STATUS_DENY); // low half 0: never expires
}

TEST_F(DbRowsTest, InsertOrIgnoreKeepsTheExistingRowAndReplaceWritesItWhole)
{
    ASSERT_EQ(add("10.0.0.1", 100, 0, 0, 0, "OLD"), 0); // on the allow list
    // Returns 0 although nothing is written: a row that is already there is no failure, and the
    // caller is not told of it. An allowed address therefore does not become denied by a plain
    // add.
    EXPECT_EQ(add("10.0.0.1", 200, 300, 1, 0, "NEW"), 0);
    EXPECT_EQ(row_of(db_, "10.0.0.1"), (Row{"10.0.0.1", 100, 0, 0, "OLD"}));
    EXPECT_EQ(add("10.0.0.1", 200, 300, 1, 7, "NEW"), 0); // any non-zero flag replaces
    EXPECT_EQ(row_of(db_, "10.0.0.1"), (Row{"10.0.0.1", 200, 300, 1, "NEW"}));
    // The replacement took the place of the old row and did not add a second one.
    EXPECT_EQ(all_rows(db_).size(), 1u);
}

TEST_F(DbRowsTest, ArgumentsOutOfRangeFailWithBadParametersAndWriteNothing)
{
    int32_t status = -5, expire = -5, record = -5;
    // The deny flag must be exactly 0 or 1; other non-zero values do not count as deny, unlike the
    // replace flag, where any of them will do.
    static const int bad_flags[] = {2, -1, INT_MIN};
    for (int flag : bad_flags) {
        EXPECT_EQ(add("10.0.0.1", 1, 0, flag), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, flag, "10.0.0.1"), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_TRUE(all_rows(db_).empty());

    // Each entry has exactly one missing argument, so a failure points to the check of that
    // argument. The lambdas capture by reference and are all called within this test.
    const std::function<int()> calls[] = {
        [&] { return VEXOAutoBlockDBIPAdd(nullptr, "1.2.3.4", "S", 1, 0, 1, 0); },
        [&] { return VEXOAutoBlockDBIPAdd(db_, nullptr, "S", 1, 0, 1, 0); },
        [&] { return VEXOAutoBlockDBIPAdd(db_, "1.2.3.4", nullptr, 1, 0, 1, 0); },
        [&] { return VEXOAutoBlockDbIpStatus(nullptr, "1.2.3.4"); },
        [&] { return VEXOAutoBlockDbIpStatus(db_, nullptr); },
        [&] { return VEXOAutoBlockDbIPStatusDate(nullptr, "1.2.3.4", &status, &expire, &record); },
        [&] { return VEXOAutoBlockDbIPStatusDate(db_, nullptr, &status, &expire, &record); },
        [&] { return VEXOAutoBlockDbIPStatusDate(db_, "1.2.3.4", nullptr, &expire, &record); },
        [&] { return VEXOAutoBlockDbIPStatusDate(db_, "1.2.3.4", &status, nullptr, &record); },
        [&] { return VEXOAutoBlockDbIPStatusDate(db_, "1.2.3.4", &status, &expire, nullptr); },
        [&] { return VEXOAutoBlockDBIPDel(nullptr, "1.2.3.4"); },
        [&] { return VEXOAutoBlockDBIPDel(db_, nullptr); },
        [&] { return VEXOAutoBlockDBIPDelType(nullptr, 1, "1.2.3.4"); },
        [&] { return VEXOAutoBlockDBIPDelType(db_, 1, nullptr); },
        [&] { return VEXOAutoBlockDBReleaseExpire(nullptr); },
    };
    for (size_t i = 0; i < std::size(calls); i++) {
        // The error code is cleared first, or the code left by the previous call would satisfy the
        // check.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(calls[i](), -1) << "call " << i;
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS) << "call " << i;
    }
    // None of the failed calls has written to its outputs, not even those given two valid pointers
    // out of three.
    EXPECT_EQ(status, -5);
    EXPECT_EQ(expire, -5);
    EXPECT_EQ(record, -5);
}

TEST_F(DbRowsTest, ErrorsAreRecordedWithTheOperationsOwnSourceFile)
{
    // Bad arguments are used because they fail without any preparation of the database. Each
    // failure overwrites the recorded file name, so it is compared right after its call.
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(nullptr, "1.2.3.4"), -1);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_db_ip_status.cc");
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 3, "1.2.3.4"), -1);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_db_ip_del_type.cc");
    EXPECT_EQ(VEXOAutoBlockDBReleaseExpire(nullptr), -1);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_db_release_expired.cc");
}

TEST_F(DbRowsTest, DeleteFromOneListLeavesTheOtherListAlone)
{
    ASSERT_EQ(add("10.0.0.1", 1, 0, 0), 0); // allow
    ASSERT_EQ(add("10.0.0.2", 1, 0, 1), 0); // deny
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 1, "10.0.0.1"), 1);
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 0, "10.0.0.2"), 1);
    EXPECT_EQ(all_rows(db_).size(), 2u);
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 0, "10.0.0.1"), 0);
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 0, "10.0.0.1"), 1); // gone now
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 1, "10.9.9.9"), 1);
    EXPECT_EQ(VEXOAutoBlockDBIPDel(db_, "10.0.0.2"), 0); // whatever its list
    EXPECT_EQ(VEXOAutoBlockDBIPDel(db_, "10.0.0.2"), 0); // no row is no failure
    EXPECT_TRUE(all_rows(db_).empty());
}

TEST_F(DbRowsTest, AddressWithSingleQuotesStaysOneLiteral)
{
    ASSERT_EQ(add("a'b", 1, 0, 1), 0);
    ASSERT_EQ(add("10.0.0.1", 1, 0, 1), 0);
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db_, "a'b"), AUTOBLOCK_STATUS_DENY);
    // Texts that would widen the condition if they were pasted in.
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 1, "x' OR '1'='1"), 1);
    // This delete returns 0 whether or not a row matched, so only the row count that follows shows
    // that nothing was removed.
    EXPECT_EQ(VEXOAutoBlockDBIPDel(db_, "x' OR 1=1; --"), 0);
    EXPECT_EQ(all_rows(db_).size(), 2u);
    EXPECT_EQ(VEXOAutoBlockDBIPDelType(db_, 1, "a'b"), 0);
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db_, "a'b"), AUTOBLOCK_STATUS_NONE);
    ASSERT_EQ(add("a'b", 1, 0, 1), 0);
    EXPECT_EQ(VEXOAutoBlockDBIPDel(db_, "a'b"), 0);
    // The other row must survive: deleting the quoted address takes away that one row only.
    EXPECT_EQ(column_texts(db_, "SELECT IP FROM AutoBlockIP"), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(DbRowsTest, ReleaseDeletesTheExpiredRowsOfBothListsOnly)
{
    const int32_t now = now32();
    ASSERT_EQ(add("10.0.0.1", 1, 0, 1), 0);          // never expires
    ASSERT_EQ(add("10.0.0.2", 1, 0, 0), 0);          // allowed for ever
    ASSERT_EQ(add("10.0.0.3", 1, now + 60, 1), 0);   // still running
    ASSERT_EQ(add("10.0.0.4", 1, now - 1, 1), 0);    // expired deny row
    ASSERT_EQ(add("10.0.0.5", 1, now - 500, 0), 0);  // expired allow row
    // A negative time is not 0 and lies before now, so it counts as expired; the comparison has to
    // be signed for that.
    ASSERT_EQ(add("10.0.0.6", 1, INT32_MIN, 1), 0);  // far in the past
    int32_t kept;
    do { // a row expiring this very second stays
        kept = now32();
        // The replace flag matters on a repeat: the row may still be there with the earlier
        // second, and a plain add would keep that old end. The loop repeats when the clock moved,
        // since the release may then rightly have deleted the row.
        ASSERT_EQ(add("10.0.0.7", 1, kept, 1, 1), 0);
        ASSERT_EQ(VEXOAutoBlockDBReleaseExpire(db_), 0);
    } while (now32() != kept);
    EXPECT_EQ(column_texts(db_, "SELECT IP FROM AutoBlockIP ORDER BY IP"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.7"}));
    EXPECT_TRUE(syslog_lines().empty());
}

// A handle on a database without the table: every statement fails at its
// preparation, each with the code its operation documents.
TEST_F(DbRowsTest, StatementsOnADatabaseWithoutTheTableFailWithTheirOwnCodes)
{
    sqlite3 *bare = nullptr;
    // Opened directly through SQLite, since the library's own open would create the table.
    ASSERT_EQ(sqlite3_open_v2(":memory:", &bare, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    int32_t status = -5, expire = -5, record = -5;
    // An insert that cannot be prepared gives ERR_BAD_PARAMETERS, the lookups give ERR_DB_ACCESS,
    // and the deletes and the release give ERR_OPERATION_FAILED.
    const struct {
        const char *name;
        std::function<int()> call;
        int code;
    } cases[] = {
        {"add", [&] { return VEXOAutoBlockDBIPAdd(bare, "1.2.3.4", "S", 1, 0, 1, 0); }, ERR_BAD_PARAMETERS},
        {"replace", [&] { return VEXOAutoBlockDBIPAdd(bare, "1.2.3.4", "S", 1, 0, 1, 1); }, ERR_BAD_PARAMETERS},
        {"status", [&] { return VEXOAutoBlockDbIpStatus(bare, "1.2.3.4"); }, ERR_DB_ACCESS},
        {"status date", [&] { return VEXOAutoBlockDbIPStatusDate(bare, "1.2.3.4", &status, &expire, &record); },
         ERR_DB_ACCESS},
        {"delete", [&] { return VEXOAutoBlockDBIPDel(bare, "1.2.3.4"); }, ERR_OPERATION_FAILED},
        {"delete type", [&] { return VEXOAutoBlockDBIPDelType(bare, 0, "1.2.3.4"); }, ERR_OPERATION_FAILED},
        {"release", [&] { return VEXOAutoBlockDBReleaseExpire(bare); }, ERR_OPERATION_FAILED},
    };
    for (const auto &c : cases) {
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.name;
    }
    EXPECT_EQ(status, -5);
    EXPECT_FALSE(syslog_contains("sqlite3_step error")); // that line is for a failed step only
    sqlite3_close(bare);
}

// The step of an insert fails (here a trigger aborts it): no row, ERR_OPERATION_FAILED.
TEST_F(DbRowsTest, InsertWhoseStepFailsIsOperationFailed)
{
    // The trigger leaves the statement valid, so preparation succeeds and only the step fails.
    // Being temporary, it belongs to this connection and is not written to the database file.
    ASSERT_EQ(sqlite3_exec(db_, "CREATE TEMP TRIGGER t BEFORE INSERT ON AutoBlockIP BEGIN SELECT RAISE(ABORT, 'no'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(VEXOAutoBlockDBIPAdd(db_, "1.2.3.5", "S", 1, 0, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_TRUE(all_rows(db_).empty());
}

// Another process holds the database past the busy timeout: each statement
// waits about 3 s and then fails. The lookups report the failure instead of
// reading the address as absent (which would let a denied address through).
TEST(DbLockedTest, LockedDatabaseFailsLookupsAndWritesInsteadOfReadingAsAbsent)
{
    // This test does not use the fixture, whose SetUp opens a connection: the lock holder has to
    // be forked while this process has none. It therefore prepares the sandbox itself.
    reset_sandbox();
    write_settings(3, 10, 1);
    clear_syslog();
    {
        // The row is written through a connection that is closed again before the fork below.
        sqlite3 *db = nullptr;
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        ASSERT_EQ(VEXOAutoBlockDBIPAdd(db, "10.0.0.1", "S", 1, 0, 1, 0), 0);
        VEXOAutoBlockDBClose(db);
    }
    DbLockHolder holder(VEXO_DB_PATH);
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    ASSERT_EQ(VEXOAutoBlockDbIpStatus(db, "10.0.0.1"), AUTOBLOCK_STATUS_DENY); // schema read before the lock
    ASSERT_TRUE(holder.lock());

    time_t start = time(nullptr);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db, "10.0.0.1"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_DB_ACCESS);
    // The wait is about 3 s, but time() counts whole seconds, so the bound leaves one second of
    // slack.
    EXPECT_GE(time(nullptr) - start, 2); // it did wait for the lock

    int32_t status = -5, expire = -5, record = -5;
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VEXOAutoBlockDbIPStatusDate(db, "10.0.0.1", &status, &expire, &record), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_DB_ACCESS);
    // A failed lookup leaves the outputs alone, so a caller must check the return value before it
    // uses them.
    EXPECT_EQ(status, -5);
    EXPECT_EQ(expire, -5);
    EXPECT_EQ(record, -5);

    VLIBCErrSetEx(0, "", 0);
    // With the schema already loaded the insert can still be prepared and fails at its step, which
    // gives ERR_OPERATION_FAILED and not the ERR_BAD_PARAMETERS of a failed preparation.
    EXPECT_EQ(VEXOAutoBlockDBIPAdd(db, "10.0.0.2", "S", 1, 0, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);

    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VEXOAutoBlockDBReleaseExpire(db), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_TRUE(syslog_contains("autoblock_db_release_expired.cc:"));
    EXPECT_TRUE(syslog_contains(" sqlite3_step error: database is locked.\n"));
    VEXOAutoBlockDBClose(db);
}

} // namespace
} // namespace vexotest
