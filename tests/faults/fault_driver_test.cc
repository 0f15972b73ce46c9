// Every exported operation under the fault driver: each run makes the Nth
// call of one kind fail and checks the documented result and error code, and
// that a failure never comes back as success.
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "alloc_fault.h"
#include "driver.h"
#include "support/db_rows.h"

namespace {

using faults::Fault;
using faults::Op;
using Outcome = faults::Run;
using faults::expect_code_in;
using faults::live_records;
using faults::row;

// Addresses of the starting state.
constexpr const char *kDenied = "192.0.2.1";   // deny row, expires tomorrow
constexpr const char *kAllowed = "192.0.2.2";  // allow row, never expires
constexpr const char *kExpired = "192.0.2.3";  // deny row that has run out
constexpr const char *kDenied6 = "2001:db8::1"; // deny row, never expires
constexpr const char *kCounted = "198.51.100.7"; // two attempts in the window
constexpr const char *kFresh = "203.0.113.5";  // on no list
// Neither legacy address is among the starting rows or attempts, so a row for one of them can only
// have come from the legacy file.
constexpr const char *kLegacyA = "198.51.100.20";
constexpr const char *kLegacyB = "198.51.100.21";

// Taken once at program start, so the rows, the records and the expectations are offsets from the
// same second. The calls run later, so a time the library works out from its own clock can only be
// compared as a range that begins at kNow.
const int32_t kNow = static_cast<int32_t>(std::time(nullptr));

// The starting state of every operation: settings 3 attempts / 10 minutes /
// 1 day, four rows, and an attempt file in which kCounted has two attempts.
class FaultDriver : public vexotest::SandboxTest {
protected:
    // The database is made through the library's own open, so the schema is the real one. The
    // handle is closed before any test calls drive(), which copies the files as the starting state
    // of each run. The rows cover both types, with and without an expiry (0 means it never
    // expires), and one that has already run out.
    void SetUp() override
    {
        vexotest::SandboxTest::SetUp();
        sqlite3 *db = nullptr;
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        vexotest::put_row(db, {kDenied, 1, kNow - 100, kNow + 86400});
        vexotest::put_row(db, {kAllowed, 0, kNow - 200, 0});
        vexotest::put_row(db, {kExpired, 1, kNow - 300, kNow - 100});
        vexotest::put_row(db, {kDenied6, 1, kNow - 400, 0});
        VEXOAutoBlockDBClose(db);
        // Five records of 44 bytes, 220 in all. Four are live and the last is an empty slot. The
        // one that is 7200 seconds old lies outside the ten-minute window, so it exists in the
        // file but must not count as a recent attempt. Several expectations below depend on these
        // numbers.
        vexotest::write_records(VEXO_ATTEMPT_PATH, {vexotest::entry(kNow - 60, kCounted),
                                                    vexotest::entry(kNow - 30, kCounted),
                                                    vexotest::entry(kNow - 7200, "203.0.113.9"),
                                                    vexotest::entry(kNow - 10, kDenied), vexotest::entry(0, "")});
    }

    // When called before drive(), the file becomes part of the starting state and is put back for
    // each run. When called from an Op's before, it is written after that restore; drive() reads
    // its reference copy of the legacy file only after before, so the "unchanged" check holds in
    // both cases.
    static void write_legacy()
    {
        vexotest::write_records(VEXO_LEGACY_DENY_PATH,
                                {vexotest::entry(kNow - 50, kLegacyA), vexotest::entry(kNow - 40, kLegacyB)});
    }
};

// Whether the legacy migration was all or nothing: the file is gone and both
// rows are in, or the file stays and neither row is.
void expect_migration_atomic()
{
    // The file's presence picks the case. With the file still there, even one row is wrong;
    // without it, one row of the two is not enough. Nothing here looks at the result of the call,
    // so the rule is the same for runs that succeed and runs that fail.
    bool file = ::access(VEXO_LEGACY_DENY_PATH, F_OK) == 0;
    bool a = row(kLegacyA).has_value();
    bool b = row(kLegacyB).has_value();
    if (file) {
        EXPECT_FALSE(a || b) << "rows of a migration that did not complete";
    } else {
        EXPECT_TRUE(a && b) << "legacy deny file deleted but its entries lost";
    }
}

// The push gets the address of the pointer, so the list to return is whatever the pointer holds
// after the last push. The caller frees it. The tests call this from before, where no fault is set
// yet, so building the input takes no part in the fault count.
VLIBCSzList *make_list(std::initializer_list<const char *> items)
{
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    for (const char *i : items)
        VLIBCSzListPush(&list, i);
    return list;
}

// One write through the library first, as on a running system: the change
// log, the network tables and the snapshot are there, so the faults fall in
// the operation's own steps to its end instead of in their creation (a first
// write's, which the other list tests cover).
void settle_schema()
{
    // This address is in no row and no attempt, so the delete changes nothing the tests look at.
    // It has to run before drive() copies the files; otherwise each run would start from the
    // unsettled database again.
    VLIBCSzList *none = make_list({"198.51.100.250"});
    ASSERT_EQ(VEXOAutoBlockIPListDel(none), 0);
    VLIBCSzListFree(none);
}

// The texts are copied, so the result stays valid after the list is freed. A null list gives an
// empty vector.
std::vector<std::string> items(const VLIBCSzList *list)
{
    std::vector<std::string> out;
    for (int i = 0; list != nullptr && i < list->count; i++)
        out.emplace_back(VLIBCSzListGet(list, i));
    return out;
}

// ---- Address forms ----

TEST_F(FaultDriver, AddressFormsReachNoFault)
{
    // The long form takes 39 characters (eight groups of four and seven colons) and a terminator,
    // so it fits.
    char out[46];
    Op present;
    present.call = [&] { return VEXOAutoBlockIPToPresentFormat("::ffff:192.0.2.9", out, sizeof out); };
    // The check does not look at run.reached: the conversion must succeed with the right text in
    // every run, whichever kind of fault is set.
    present.check = [&](const Outcome &run) {
        EXPECT_EQ(run.result, 0);
        EXPECT_STREQ(out, "192.0.2.9");
    };
    faults::drive("VEXOAutoBlockIPToPresentFormat", present);
    Op standard;
    standard.call = [&] { return VEXOAutoBlockIPToStandardFormat("192.0.2.9", out, sizeof out); };
    standard.check = [&](const Outcome &run) {
        EXPECT_EQ(run.result, 0);
        // The last two groups are the IPv4 bytes in hexadecimal: 192 is C0, 0 is 00, 2 is 02 and 9
        // is 09.
        EXPECT_STREQ(out, "0000:0000:0000:0000:0000:FFFF:C000:0209");
    };
    faults::drive("VEXOAutoBlockIPToStandardFormat", standard);
}

// ---- Database: open, close, migration ----

TEST_F(FaultDriver, OpenOfExistingDatabaseFailsCleanly)
{
    // A value that is neither null nor a real handle. If a failed open did not write its output,
    // the comparison with nullptr in the check would show it. It is set again in before, because
    // each run leaves its own value behind.
    sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
    bool autocommit = false;
    Op op;
    op.before = [&] { db = reinterpret_cast<sqlite3 *>(1); };
    op.call = [&] {
        int rc = VEXOAutoBlockDBOpen(&db);
        // sqlite3_get_autocommit() gives 0 while a transaction is open, so a true value means the
        // caller got a handle with no transaction pending. It must not be asked of a null handle,
        // hence the test in front.
        autocommit = db != nullptr && sqlite3_get_autocommit(db) != 0;
        return rc;
    };
    op.after = [&] { VEXOAutoBlockDBClose(db); };
    op.check = [&](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_TRUE(autocommit) << "handle handed out inside a transaction";
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(db, nullptr);
            expect_code_in(run, {ERR_DB_ACCESS});
        }
        // The run in which the fault was not reached is an ordinary one, so it has to succeed. A
        // run that did reach its fault may end either way, as long as the branches above hold.
        EXPECT_TRUE(run.reached || run.result == 0);
        // Four includes the expired row: opening an existing database must not remove it.
        EXPECT_EQ(vexotest::db_rows().size(), 4u) << "an existing database lost rows";
    };
    faults::drive("VEXOAutoBlockDBOpen (existing)", op);
}

// The file is removed before drive() records the starting state, so its absence is that state.
// Each run deletes whatever the run before created and is a first open again.
TEST_F(FaultDriver, OpenThatCreatesTheDatabaseLeavesNoFileOnFailure)
{
    ::unlink(VEXO_DB_PATH);
    sqlite3 *db = nullptr;
    Op op;
    op.call = [&] { return VEXOAutoBlockDBOpen(&db); };
    // The pointer is cleared after the close. Without that, a later run whose open failed before
    // writing its output would leave the old handle here, and it would be closed a second time.
    op.after = [&] {
        VEXOAutoBlockDBClose(db);
        db = nullptr;
    };
    op.check = [&](const Outcome &run) {
        if (run.result == 0) {
            // The schema is there: the table can be read.
            sqlite3 *raw = nullptr;
            // The flags leave out SQLITE_OPEN_CREATE, so this open cannot make the file it is
            // meant to find. SQLite reads the file only when a statement needs it, so the SELECT
            // is what proves that the table exists.
            ASSERT_EQ(sqlite3_open_v2(VEXO_DB_PATH, &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(raw, "SELECT COUNT(*) FROM AutoBlockIP;", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(raw);
        } else {
            EXPECT_EQ(run.result, -1);
            expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED});
            EXPECT_NE(::access(VEXO_DB_PATH, F_OK), 0) << "a failed first open left the file behind";
        }
    };
    faults::drive("VEXOAutoBlockDBOpen (creating)", op);
}

TEST_F(FaultDriver, OpenWithLegacyFileMigratesAllOrNothing)
{
    // Written before drive(), so the legacy file belongs to the starting state and returns for
    // each run, even after a run that migrated and deleted it.
    write_legacy();
    sqlite3 *db = nullptr;
    bool autocommit = false;
    Op op;
    op.call = [&] {
        int rc = VEXOAutoBlockDBOpen(&db);
        autocommit = db != nullptr && sqlite3_get_autocommit(db) != 0;
        return rc;
    };
    op.after = [&] {
        VEXOAutoBlockDBClose(db);
        db = nullptr;
    };
    op.check = [&](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_TRUE(autocommit) << "handle handed out inside a transaction";
        }
        else
            expect_code_in(run, {ERR_DB_ACCESS});
        // Asked whatever the result was: an open may succeed without having migrated, but it may
        // not leave the migration half done.
        expect_migration_atomic();
        if (!run.reached) {
            EXPECT_NE(::access(VEXO_LEGACY_DENY_PATH, F_OK), 0);
        }
        // Failing to read the settings must not fail the open; the migration is put off and the
        // file stays for a later one. The test on run.reached is needed because the last run of
        // this kind has no fault and must migrate.
        if (run.reached && run.fault == Fault::Settings) {
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(::access(VEXO_LEGACY_DENY_PATH, F_OK), 0) << "settings unreadable, yet migrated";
        }
    };
    faults::drive("VEXOAutoBlockDBOpen (legacy file)", op);
}

TEST_F(FaultDriver, LegacyMigrationOnAnOpenHandleIsAllOrNothing)
{
    sqlite3 *db = nullptr;
    bool autocommit = false;
    Op op;
    // The order matters: an open migrates a legacy file that it finds, so the file is written only
    // after the handle exists. That leaves the migration to the call under test.
    op.before = [&] {
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        write_legacy();
    };
    // The migration reports no result, so the call returns a fixed 0, and the check goes by the
    // transaction state, the file and the rows instead.
    op.call = [&] {
        VEXOAutoBlockLegecyToDB(db);
        autocommit = sqlite3_get_autocommit(db) != 0;
        return 0;
    };
    op.after = [&] {
        VEXOAutoBlockDBClose(db);
        db = nullptr;
    };
    op.check = [&](const Outcome &run) {
        EXPECT_TRUE(autocommit) << "migration left its transaction open";
        expect_migration_atomic();
        if (!run.reached) {
            EXPECT_NE(::access(VEXO_LEGACY_DENY_PATH, F_OK), 0);
        }
    };
    faults::drive("VEXOAutoBlockLegecyToDB", op);
}

TEST_F(FaultDriver, CloseReleasesTheHandle)
{
    sqlite3 *db = nullptr;
    Op op;
    op.before = [&] { ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0); };
    // There is no check here because the close returns nothing. The test rests on what drive()
    // verifies after each run: descriptors, SQLite memory and locks must be back to where they
    // were before the handle was opened. A null handle must be accepted too.
    op.call = [&] {
        VEXOAutoBlockDBClose(db);
        VEXOAutoBlockDBClose(nullptr);
        return 0;
    };
    faults::drive("VEXOAutoBlockDBClose", op);
}

// ---- Database rows, on a handle opened outside the armed window ----

class RowFaults : public FaultDriver {
protected:
    sqlite3 *db = nullptr;
    // Wraps a call so that it runs on a handle opened in before and closed in after, which keeps
    // the allocations of opening and closing out of the fault count. The lambdas reach db through
    // this, so they see the handle of the current run. drive() runs the check before after, so the
    // handle is still open while the check reads the rows.
    Op with_handle(std::function<int()> call)
    {
        Op op;
        op.before = [this] { ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0); };
        op.call = std::move(call);
        op.after = [this] {
            VEXOAutoBlockDBClose(db);
            db = nullptr;
        };
        return op;
    }
};

TEST_F(RowFaults, InsertIsStoredOrNotAtAll)
{
    Op op = with_handle([this] {
        return VEXOAutoBlockDBIPAdd(db, kFresh, "0000:0000:0000:0000:0000:FFFF:CB00:7105", kNow, kNow + 500, 1, 0);
    });
    op.check = [](const Outcome &run) {
        if (run.result == 0) {
            ASSERT_TRUE(row(kFresh).has_value()) << "insert reported done but not stored";
            EXPECT_EQ(row(kFresh)->expireTime, kNow + 500);
        } else {
            EXPECT_EQ(run.result, -1);
            expect_code_in(run, {ERR_BAD_PARAMETERS, ERR_OPERATION_FAILED});
            EXPECT_FALSE(row(kFresh).has_value());
        }
    };
    faults::drive("VEXOAutoBlockDBIPAdd", op);
}

TEST_F(RowFaults, StatusLookupNeverReportsADeniedAddressAsUnlisted)
{
    // The row exists in each run, so only two answers are right: the deny status, or -1 with a
    // database error. Any other status would be a failure passed off as knowledge.
    Op op = with_handle([this] { return VEXOAutoBlockDbIpStatus(db, kDenied); });
    op.check = [](const Outcome &run) {
        if (run.result != AUTOBLOCK_STATUS_DENY) {
            EXPECT_EQ(run.result, -1) << "a failed lookup came back as a status";
            expect_code_in(run, {ERR_DB_ACCESS});
        }
    };
    faults::drive("VEXOAutoBlockDbIpStatus", op);
}

TEST_F(RowFaults, StatusDateWritesOutputsOnlyOnSuccess)
{
    int32_t status = 77, expire = 77, record = 77;
    Op op = with_handle([&] {
        // 77 equals none of the expected values. Setting it again in each run lets the check tell
        // an output that was written from one that was left alone, which is what a failed call
        // must do.
        status = expire = record = 77;
        return VEXOAutoBlockDbIPStatusDate(db, kDenied, &status, &expire, &record);
    });
    op.check = [&](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_EQ(status, AUTOBLOCK_STATUS_DENY) << "a failed lookup came back as a status";
            EXPECT_EQ(expire, kNow + 86400);
            EXPECT_EQ(record, kNow - 100);
        } else {
            EXPECT_EQ(run.result, -1);
            expect_code_in(run, {ERR_DB_ACCESS});
            EXPECT_EQ(status, 77);
            EXPECT_EQ(expire, 77);
            EXPECT_EQ(record, 77);
        }
    };
    faults::drive("VEXOAutoBlockDbIPStatusDate", op);
}

TEST_F(RowFaults, DeleteIsDoneOrNotAtAll)
{
    Op op = with_handle([this] { return VEXOAutoBlockDBIPDel(db, kDenied); });
    op.check = [](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_FALSE(row(kDenied).has_value()) << "delete reported done but the row stays";
        } else {
            EXPECT_EQ(run.result, -1);
            expect_code_in(run, {ERR_NO_MEMORY, ERR_OPERATION_FAILED});
            // The first SQLite allocation of the call is the one for the statement text, so its
            // failure has exactly one right code. From the second on, the failure falls somewhere
            // in preparing or running the statement, and either code will do.
            if (run.fault == Fault::Sqlite && run.n == 1) {
                EXPECT_EQ(run.code, ERR_NO_MEMORY) << "the statement text (sqlite3_mprintf) could not be made";
            }
            EXPECT_TRUE(row(kDenied).has_value());
        }
    };
    faults::drive("VEXOAutoBlockDBIPDel", op);
}

TEST_F(RowFaults, DeleteOfOneTypeIsDoneOrNotAtAll)
{
    Op op = with_handle([this] { return VEXOAutoBlockDBIPDelType(db, 1, kDenied); });
    op.check = [](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_FALSE(row(kDenied).has_value());
        } else {
            EXPECT_EQ(run.result, -1) << "a failed delete came back as 'no such row'";
            expect_code_in(run, {ERR_NO_MEMORY, ERR_OPERATION_FAILED});
            if (run.fault == Fault::Sqlite && run.n == 1) {
                EXPECT_EQ(run.code, ERR_NO_MEMORY) << "the statement text (sqlite3_mprintf) could not be made";
            }
            EXPECT_TRUE(row(kDenied).has_value());
        }
    };
    faults::drive("VEXOAutoBlockDBIPDelType", op);
}

TEST_F(RowFaults, ReleaseOfExpiredRowsIsDoneOrNotAtAll)
{
    Op op = with_handle([this] { return VEXOAutoBlockDBReleaseExpire(db); });
    op.check = [](const Outcome &run) {
        // Of the four starting rows only kExpired has run out. Success therefore leaves three and
        // failure leaves four; the two rows with expiry 0 must not be taken for expired.
        EXPECT_EQ(vexotest::db_rows().size(), run.result == 0 ? 3u : 4u);
        if (run.result != 0) {
            EXPECT_EQ(run.result, -1);
            expect_code_in(run, {ERR_OPERATION_FAILED});
        }
    };
    faults::drive("VEXOAutoBlockDBReleaseExpire", op);
}

TEST_F(FaultDriver, StatusCodeRuleReachesNoFault)
{
    Op op;
    // Packs two answers into one result as decimal digits: a deny row with 100 seconds left gives
    // 1 and an allow row whose time is long past gives 2, so 1 * 10 + 2 is 12.
    op.call = [] { return getStatusCode(1, kNow + 100) * 10 + getStatusCode(0, 1); };
    op.check = [](const Outcome &run) { EXPECT_EQ(run.result, 12); };
    faults::drive("getStatusCode", op);
}

// ---- Record files ----

TEST_F(FaultDriver, RecordFileOpenAndCloseReachNoFault)
{
    int fd = -1;
    Op open;
    // The descriptor is kept in fd as well as returned, so that after can close it. The file stays
    // locked while the check runs; drive() looks for a leftover flock only after the close.
    open.call = [&] { return fd = VEXOAutoBlockFileOpen(VEXO_ATTEMPT_PATH, O_RDWR | O_NOFOLLOW, LOCK_EX | LOCK_NB); };
    open.after = [&] { VEXOAutoBlockFileClose(fd); };
    open.check = [](const Outcome &run) { EXPECT_GE(run.result, 0); };
    faults::drive("VEXOAutoBlockFileOpen", open);

    // The descriptor is opened in before, which comes after drive() has counted the open ones. The
    // count matches again only if the armed call really closes it. Closing -1 must do no harm.
    Op close;
    close.before = [&] { fd = VEXOAutoBlockFileOpen(VEXO_ATTEMPT_PATH, O_RDONLY, LOCK_SH | LOCK_NB); };
    close.call = [&] {
        VEXOAutoBlockFileClose(fd);
        VEXOAutoBlockFileClose(-1);
        return 0;
    };
    faults::drive("VEXOAutoBlockFileClose", close);
}

// Walker callback: arg points to the test's counter, which goes up by one for each record handed
// over. It returns the continue code so that the walk reaches the end of the file.
int count_records(int, AutoBlockEntry *, void *arg)
{
    ++*static_cast<int *>(arg);
    return AUTOBLOCK_MMAP_CB_CONTINUE;
}

TEST_F(FaultDriver, WalkerActionsReachNoFault)
{
    int out = -1;
    int visited = 0;
    Op op;
    // The copy target is emptied and the counter set back for each run, since both would otherwise
    // carry over from the run before.
    op.before = [&] {
        out = ::open(vexotest::path("/tmp/copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        visited = 0;
    };
    op.call = [&] {
        AutoBlockMmapParam p{};
        p.prot = PROT_READ;
        p.mapFlags = MAP_SHARED;
        p.lockOperation = LOCK_SH | LOCK_NB;
        p.openFlags = O_RDONLY;
        // The five records that SetUp wrote, at 44 bytes each.
        p.fileSize = 5 * 44;
        p.now = kNow;
        p.windowSeconds = 600;
        p.path = VEXO_ATTEMPT_PATH;
        p.callback = count_records;
        // The same argument serves the actions for one address and the one for a list; the closing
        // null pointer marks the end of the list, as no count is passed.
        const char *one[2] = {kCounted, nullptr};
        int results = 0;
        p.action = AUTOBLOCK_MMAP_CALLBACK;
        results += AutoBlockIMmapProcess(&p, -1, &visited);
        // Each action adds a decimal digit. The callback walk gives 0, the two drop actions keep
        // it at 0, the find makes it 0 * 10 + 1 = 1, and the clear below makes it 1 * 10 + 0 = 10.
        for (int action : {AUTOBLOCK_MMAP_DROP_IP, AUTOBLOCK_MMAP_DROP_IP_LIST, AUTOBLOCK_MMAP_FIND_IP}) {
            p.action = action;
            results = results * 10 + AutoBlockIMmapProcess(&p, out, one);
        }
        // Clearing comes last, because the actions above need kCounted's records still in place.
        // It changes the file through the mapping, so it needs write protection, a descriptor open
        // for writing and the exclusive lock, where the reading actions did with less.
        p.action = AUTOBLOCK_MMAP_CLEAR_IP;
        p.prot = PROT_READ | PROT_WRITE;
        p.openFlags = O_RDWR | O_NOFOLLOW;
        p.lockOperation = LOCK_EX | LOCK_NB;
        return results * 10 + AutoBlockIMmapProcess(&p, -1, one);
    };
    op.after = [&] { ::close(out); };
    op.check = [&](const Outcome &run) {
        EXPECT_EQ(run.result, 10); // found (1) by action 4, everything else 0
        EXPECT_EQ(visited, 3);     // two of kCounted and kDenied; the 2-hour-old one is stale
        EXPECT_EQ(live_records(kCounted), 0);
    };
    faults::drive("AutoBlockIMmapProcess", op);
}

// ---- Failed logins ----

// Why an address that reached its count is not blocked must be in the log.
bool block_failure_logged()
{
    // If the capture had to drop lines, the reason may have been among them, so this counts as
    // logged instead of failing the test for a line that cannot be looked up.
    return vexotest::syslog_dropped() > 0 || vexotest::syslog_contains("VEXOAutoBlockResetByIP() failed") ||
           vexotest::syslog_contains("VEXOAutoBlockIPAdd() failed") ||
           vexotest::syslog_contains("Fail to get autoblock config") ||
           vexotest::syslog_contains("VEXOAutoBlockFileLock() failed");
}

// kCounted already has two attempts inside the window and the limit is three, so the one reported
// here is the attempt that must block. The file is read beforehand to compare its number of
// records with later.
TEST_F(FaultDriver, ThirdFailedLoginBlocksOrSaysWhyNot)
{
    const auto golden_records = vexotest::read_records(VEXO_ATTEMPT_PATH);
    Op op;
    op.call = [] { return VEXOAutoBlockFailLoginSetWithService(kCounted, "ssh"); };
    op.check = [&](const Outcome &run) {
        // The first lookup is the one for the reported address itself. If it fails, nothing may
        // have been recorded: the file keeps its length and the two old attempts. Later lookups
        // fail further inside the operation and fall under the general rules below.
        if (run.fault == Fault::Lookup && run.n == 1) {
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(run.code, ERR_BAD_ADDRESS);
            EXPECT_EQ(vexotest::read_records(VEXO_ATTEMPT_PATH).size(), golden_records.size());
            EXPECT_EQ(live_records(kCounted), 2);
            return;
        }
        if (run.result != 0) {
            // Only the lookup, or an allocation that the guard turned into
            // a failure, may fail the whole report.
            EXPECT_EQ(run.result, -1);
            expect_code_in(run, {ERR_NO_MEMORY, ERR_BAD_ADDRESS});
            return;
        }
        auto denied = row(kCounted);
        if (denied) {
            EXPECT_EQ(denied->deny, 1);
            // The block comes before the reset; a reset that failed after it is logged.
            if (live_records(kCounted) != 0) {
                EXPECT_TRUE(vexotest::syslog_contains("VEXOAutoBlockResetByIP() failed!!"))
                    << "blocked, but its attempts were neither cleared nor the failure logged";
            }
        } else {
            EXPECT_TRUE(block_failure_logged()) << "third attempt neither blocked nor logged";
        }
        // A failed trim affects only a text inside the notification, so such a run must end like
        // one without a fault: one row, one event, one notification. The counts start afresh each
        // time because drive() puts both output files back.
        if (!run.reached || run.fault == Fault::Trim) {
            ASSERT_TRUE(denied.has_value());
            EXPECT_EQ(faults::events(), 1u);
            ASSERT_EQ(faults::notifications().size(), 1u);
            EXPECT_EQ(faults::notifications()[0]["values"]["%CLIENT_IP%"], kCounted);
        }
        // Both faults hit only the making of the notification. The row and the event come before
        // it and must be there; the notification must not.
        if (run.reached && (run.fault == Fault::Hostname || run.fault == Fault::HashAlloc)) {
            EXPECT_TRUE(denied.has_value());
            EXPECT_EQ(faults::events(), 1u);
            EXPECT_EQ(faults::notifications().size(), 0u);
        }
        // For the other kinds the fault may fall before or after the event, so only the upper
        // bound is sure: one block is not reported twice.
        EXPECT_LE(faults::events(), 1u);
        EXPECT_LE(faults::notifications().size(), 1u);
    };
    faults::drive("VEXOAutoBlockFailLoginSetWithService", op);
}

TEST_F(FaultDriver, ResetClearsAllAttemptsOrNone)
{
    Op op;
    op.call = [] { return VEXOAutoBlockFailLoginReset(kCounted); };
    op.check = [](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_EQ(live_records(kCounted), 0) << "reset reported done but attempts stay";
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(live_records(kCounted), 2);
            // The lookup's or the settings getter's reason.
            expect_code_in(run, {ERR_BAD_ADDRESS, ERR_FILE_NOT_FOUND, ERR_STAT_FAILED, ERR_NO_MEMORY});
        }
        // kDenied has one attempt of its own in the same file, which must survive both a
        // successful and a failed reset.
        EXPECT_EQ(live_records(kDenied), 1) << "another address's attempt was cleared";
        if (run.reached && run.fault == Fault::Settings) {
            EXPECT_EQ(run.code, ERR_FILE_NOT_FOUND);
        }
    };
    faults::drive("VEXOAutoBlockFailLoginReset", op);
}

TEST_F(FaultDriver, ResetOfAListClearsEachAddressWhole)
{
    VLIBCSzList *list = nullptr;
    Op op;
    op.before = [&] { list = make_list({kCounted, kDenied}); };
    op.call = [&] {
        resetFailLogin(list);
        resetFailLogin(nullptr);
        return 0;
    };
    op.after = [&] {
        VLIBCSzListFree(list);
        list = nullptr;
    };
    op.check = [](const Outcome &run) {
        int counted = live_records(kCounted);
        int denied = live_records(kDenied);
        // kCounted had two attempts, so a count of 1 would be a reset that stopped halfway. The
        // two addresses are judged apart: a fault may leave one cleared and the other untouched.
        EXPECT_TRUE(counted == 0 || counted == 2) << counted;
        EXPECT_TRUE(denied == 0 || denied == 1) << denied;
        if (!run.reached) {
            EXPECT_EQ(counted, 0);
            EXPECT_EQ(denied, 0);
        }
    };
    faults::drive("resetFailLogin", op);
}

// ---- Lists ----

TEST_F(FaultDriver, BlockingStoresTheRowOrFailsWithItsReason)
{
    Op op;
    op.call = [] { return VEXOAutoBlockIPAddWithService(kFresh, "ftp"); };
    op.check = [](const Outcome &run) {
        auto r = row(kFresh);
        if (run.result != 0) {
            EXPECT_EQ(run.result, -1);
            EXPECT_FALSE(r.has_value()) << "failure reported, yet the row is stored";
            expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED, ERR_BAD_PARAMETERS, ERR_NO_MEMORY,
                                 ERR_FILE_NOT_FOUND, ERR_STAT_FAILED});
            EXPECT_EQ(faults::notifications().size(), 0u);
            if (run.reached && run.fault == Fault::Settings) {
                EXPECT_EQ(run.code, ERR_FILE_NOT_FOUND);
            }
            return;
        }
        ASSERT_TRUE(r.has_value()) << "success reported, but no row";
        EXPECT_EQ(r->deny, 1);
        // A day from the call: between the start of the test and now.
        EXPECT_GE(r->expireTime, kNow + 86400);
        EXPECT_LE(r->expireTime, static_cast<int32_t>(std::time(nullptr)) + 86400);
        EXPECT_LE(faults::events(), 1u);
        EXPECT_LE(faults::notifications().size(), 1u);
        // A run that did not reach its fault is sent to the Exec case. That label is free for it,
        // because root_faults() leaves Exec out and no real Exec fault arrives here.
        switch (run.reached ? run.fault : Fault::Exec) {
        case Fault::Exec: // no fault was reached
            EXPECT_EQ(faults::events(), 1u);
            EXPECT_EQ(faults::notifications().size(), 1u);
            break;
        case Fault::Hostname:
            EXPECT_EQ(run.code, ERR_HOSTNAME_FAILED);
            EXPECT_EQ(faults::events(), 1u);
            EXPECT_EQ(faults::notifications().size(), 0u);
            break;
        case Fault::HashAlloc:
            EXPECT_EQ(run.code, ERR_NO_MEMORY);
            EXPECT_EQ(faults::events(), 1u);
            EXPECT_EQ(faults::notifications().size(), 0u);
            break;
        // The notification still goes out when the trim fails, with 00:00:00 in place of the block
        // time, and the failure is logged.
        case Fault::Trim:
            ASSERT_EQ(faults::notifications().size(), 1u);
            EXPECT_EQ(faults::notifications()[0]["values"]["%AUTOBLOCK_TIME%"], "00:00:00");
            EXPECT_TRUE(vexotest::syslog_contains("VLIBCStrTrimSpace() failed!"));
            break;
        default:
            break;
        }
    };
    faults::drive("VEXOAutoBlockIPAddWithService", op);
}

TEST_F(FaultDriver, ListPageIsWholeOrAFailure)
{
    AutoBlockIPInfo *list = nullptr;
    int32_t count = -7, total = -7;
    Op op;
    // The value -7 cannot be a real count, so it shows whether a failed call touched its outputs.
    // The list starts as null so that after never frees the array of an earlier run.
    op.before = [&] {
        list = nullptr;
        count = total = -7;
    };
    op.call = [&] { return VEXOAutoBlockIPListGet(1, 0, 10, nullptr, 0, 0, &list, &count, &total); };
    op.after = [&] { VEXOAutoBlockIPInfoFree(list); };
    op.check = [&](const Outcome &run) {
        if (run.result == 0) {
            // Three starting rows are deny rows, but kExpired has run out and must be removed
            // before the page is made, so both the page and the total come to two.
            EXPECT_EQ(count, 2) << "a failure came back as a short page";
            EXPECT_EQ(total, 2);
            ASSERT_NE(list, nullptr);
            EXPECT_STREQ(list[0].ip, kDenied);
            EXPECT_STREQ(list[1].ip, kDenied6);
            EXPECT_FALSE(row(kExpired).has_value());
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(count, -7);
            expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED, ERR_NO_MEMORY});
        }
    };
    faults::drive("VEXOAutoBlockIPListGet", op);
}

TEST_F(FaultDriver, RowArraysAreWholeOrNull)
{
    AutoBlockIPInfo *rows = nullptr;
    Op alloc;
    // The function returns a pointer, so the call turns it into the 0 or -1 that a run records.
    // The array itself stays in rows for after to free.
    alloc.call = [&] {
        rows = VEXOAutoBlockIPInfoAlloc(4);
        return rows != nullptr ? 0 : -1;
    };
    alloc.after = [&] {
        VEXOAutoBlockIPInfoFree(rows);
        rows = nullptr;
    };
    alloc.check = [&](const Outcome &run) {
        if (run.result != 0) {
            EXPECT_EQ(run.code, ERR_NO_MEMORY);
        }
    };
    faults::drive("VEXOAutoBlockIPInfoAlloc", alloc);

    Op release;
    // The array is made before the window is armed, so the faults can only meet the release.
    release.before = [&] { rows = VEXOAutoBlockIPInfoAlloc(4); };
    release.call = [&] {
        VEXOAutoBlockIPInfoFree(rows);
        VEXOAutoBlockIPInfoFree(nullptr);
        return 0;
    };
    faults::drive("VEXOAutoBlockIPInfoFree", release);
}

TEST_F(FaultDriver, StatusOfAnAddressIsRightOrAFailure)
{
    Op status;
    status.call = [] { return VEXOAutoBlockIpStatus(kDenied); };
    status.check = [](const Outcome &run) {
        if (run.result != AUTOBLOCK_STATUS_DENY) {
            EXPECT_EQ(run.result, -1) << "a failure came back as a status";
            expect_code_in(run, {ERR_DB_ACCESS});
        }
    };
    faults::drive("VEXOAutoBlockIpStatus", status);

    int32_t s = 77, e = 77, r = 77;
    Op dates;
    dates.before = [&] { s = e = r = 77; };
    dates.call = [&] { return VEXOAutoBlockIPStatusDate(kDenied, &s, &e, &r); };
    dates.check = [&](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_EQ(s, AUTOBLOCK_STATUS_DENY);
            EXPECT_EQ(e, kNow + 86400);
            EXPECT_EQ(r, kNow - 100);
        } else {
            EXPECT_EQ(run.result, -1);
            expect_code_in(run, {ERR_DB_ACCESS});
            EXPECT_EQ(s, 77);
        }
    };
    faults::drive("VEXOAutoBlockIPStatusDate", dates);
}

TEST_F(FaultDriver, BulkAddStoresTheWholeListOrNothing)
{
    VLIBCSzList *list = nullptr;
    Op op;
    // Two real addresses and one text that is none. The check judges only the two real ones, which
    // must be stored together or not at all.
    op.before = [&] { list = make_list({kFresh, "203.0.113.6", "no-address"}); };
    op.call = [&] { return VEXOAutoBlockIPListAdd(list, kNow + 500, 1, 0); };
    op.after = [&] { VLIBCSzListFree(list); };
    op.check = [](const Outcome &run) {
        bool a = row(kFresh).has_value();
        bool b = row("203.0.113.6").has_value();
        if (run.result == 0) {
            EXPECT_TRUE(a && b) << "success reported, but rows are missing";
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_FALSE(a || b) << "a failed list left part of its rows";
            expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED, ERR_BAD_PARAMETERS});
        }
    };
    faults::drive("VEXOAutoBlockIPListAdd", op);
}

TEST_F(FaultDriver, BulkDeleteRemovesTheWholeListOrNothing)
{
    settle_schema();
    VLIBCSzList *list = nullptr;
    Op op;
    // The two items test different halves of the delete: kDenied has a row, while kCounted has no
    // row but two attempts that the delete clears as well.
    op.before = [&] { list = make_list({kDenied, kCounted}); };
    op.call = [&] { return VEXOAutoBlockIPListDel(list); };
    op.after = [&] { VLIBCSzListFree(list); };
    op.check = [](const Outcome &run) {
        if (run.result == 0) {
            EXPECT_FALSE(row(kDenied).has_value()) << "success reported, but the row stays";
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_TRUE(row(kDenied).has_value()) << "a failed list deleted rows";
            expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED, ERR_NO_MEMORY});
        }
        // The attempts of each item are cleared whole or not at all.
        int counted = live_records(kCounted);
        EXPECT_TRUE(counted == 0 || counted == 2) << counted;
        if (!run.reached) {
            EXPECT_EQ(counted, 0);
        }
    };
    faults::drive("VEXOAutoBlockIPListDel", op);
}

TEST_F(FaultDriver, DeleteOfOneTypeReportsExactlyWhatItRemoved)
{
    settle_schema();
    VLIBCSzList *list = nullptr;
    VLIBCSzList *deleted = nullptr;
    Op op;
    op.before = [&] {
        // The allow row is on the list on purpose: the call asks for type 1, so kAllowed must
        // neither be deleted nor be reported as deleted.
        list = make_list({kDenied, kAllowed, kDenied6});
        deleted = VLIBCSzListAlloc(1);
    };
    op.call = [&] { return VEXOAutoBlockIPListDelType(1, list, &deleted); };
    op.after = [&] {
        VLIBCSzListFree(list);
        VLIBCSzListFree(deleted);
    };
    op.check = [&](const Outcome &run) {
        std::vector<std::string> got = items(deleted);
        EXPECT_TRUE(row(kAllowed).has_value()) << "an allow row was deleted by a deny-type delete";
        if (run.result == 0) {
            EXPECT_FALSE(row(kDenied).has_value());
            EXPECT_FALSE(row(kDenied6).has_value());
            EXPECT_EQ(got, (std::vector<std::string>{kDenied, kDenied6}));
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_TRUE(row(kDenied).has_value() && row(kDenied6).has_value()) << "not rolled back";
            // Items pushed before the failure stay on the list.
            std::vector<std::string> all = {kDenied, kDenied6};
            EXPECT_LE(got.size(), 2u);
            // What was reported must be a leading part of the expected order: nothing, kDenied
            // alone, or both.
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
            expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED, ERR_NO_MEMORY});
            if (run.fault == Fault::ListPush) {
                EXPECT_EQ(run.code, ERR_OPERATION_FAILED);
                // The pushes before the failing one succeeded, so a fault at push 1 leaves an
                // empty list and a fault at push 2 leaves kDenied on it.
                EXPECT_EQ(got.size(), static_cast<size_t>(run.n - 1));
            }
        }
    };
    faults::drive("VEXOAutoBlockIPListDelType", op);
}

TEST_F(FaultDriver, RecordArraysAreWholeOrNull)
{
    AutoBlockEntry **array = nullptr;
    Op alloc;
    alloc.call = [&] {
        array = VEXOAutoBlockAlloc(4);
        return array != nullptr ? 0 : -1;
    };
    alloc.after = [&] {
        // The free takes the number of entries the array was made with, so it has to match the 4
        // given to the allocation.
        VEXOAutoBlockFree(array, 4);
        array = nullptr;
    };
    alloc.check = [&](const Outcome &run) {
        if (run.result != 0) {
            EXPECT_EQ(run.code, ERR_NO_MEMORY);
        }
    };
    faults::drive("VEXOAutoBlockAlloc", alloc);

    Op release;
    release.before = [&] { array = VEXOAutoBlockAlloc(4); };
    release.call = [&] {
        VEXOAutoBlockFree(array, 4);
        VEXOAutoBlockFree(nullptr, 0);
        return 0;
    };
    faults::drive("VEXOAutoBlockFree", release);
}

TEST_F(FaultDriver, RecordInterfaceReadsWholeOrFails)
{
    // No legacy file exists in this test, so the deny list is answered from the database: kDenied
    // and kDenied6, with the expired row gone. The attempt file has four live records, while its
    // total of 5 takes in the empty slot as well. With the prefix, only kCounted's two records
    // match and both numbers are 2.
    struct Source {
        const char *label;
        const char *path;
        const char *match;
        int32_t count;
        int32_t total;
    } sources[] = {
        {"VEXOAutoBlockIPGet (deny list)", VEXO_LEGACY_DENY_PATH, nullptr, 2, 2},
        {"VEXOAutoBlockIPGet (attempt file)", VEXO_ATTEMPT_PATH, nullptr, 4, 5},
        {"VEXOAutoBlockIPGet (attempt file, prefix)", VEXO_ATTEMPT_PATH, "198.51.", 2, 2},
    };
    // drive() copies the files anew for each source and does not restore them after its last run,
    // so each source starts from what the one before it left.
    for (const Source &s : sources) {
        AutoBlockEntry **array = nullptr;
        int32_t count = -7, total = -7;
        Op op;
        op.before = [&] {
            array = nullptr;
            count = total = -7;
        };
        op.call = [&] { return VEXOAutoBlockIPGet(s.path, 0, 5, s.match, &array, &count, &total); };
        // Frees by the page size that was asked for, 5, and not by count, which may be smaller or
        // still hold -7.
        op.after = [&] { VEXOAutoBlockFree(array, 5); };
        op.check = [&](const Outcome &run) {
            if (run.result == 0) {
                EXPECT_EQ(count, s.count) << "a failure came back as a short array";
                EXPECT_EQ(total, s.total);
                EXPECT_NE(array, nullptr);
            } else {
                EXPECT_EQ(run.result, -1);
                EXPECT_EQ(array, nullptr);
                EXPECT_EQ(count, -7);
                expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED, ERR_NO_MEMORY});
            }
        };
        faults::drive(s.label, op);
    }
}

// ---- Decisions ----

TEST_F(FaultDriver, DecisionsNeverAnswerYesWrongly)
{
    Op denied;
    // Tens digit: the answer for the denied address; units digit: the answer for the allowed one.
    // 10 is the right result. A fault may turn it into 0, as a check that fails answers no, but
    // the units digit may not become 1.
    denied.call = [] { return VEXOAutoBlockCheckDenied(kDenied) * 10 + VEXOAutoBlockCheckDenied(kAllowed); };
    denied.check = [](const Outcome &run) {
        EXPECT_EQ(run.result % 10, 0) << "an allowed address reported denied";
        EXPECT_TRUE(run.result / 10 == 1 || run.reached) << "a denied address let through without a fault";
    };
    faults::drive("VEXOAutoBlockCheckDenied", denied);

    Op allowed;
    allowed.call = [] { return VEXOAutoBlockInWhiteList(kAllowed) * 10 + VEXOAutoBlockInWhiteList(kDenied); };
    allowed.check = [](const Outcome &run) {
        EXPECT_EQ(run.result % 10, 0) << "a denied address reported allowed";
        EXPECT_TRUE(run.result / 10 == 1 || run.reached);
    };
    faults::drive("VEXOAutoBlockInWhiteList", allowed);

    Op enabled;
    enabled.call = [] { return VEXOAutoBlockIsEnabled(); };
    enabled.check = [](const Outcome &run) {
        // A failed unlock comes after the setting has been read, so the answer stays 1 and the
        // failure is only logged. A failed lock means the setting cannot be read, and the answer
        // is 0.
        if (run.fault == Fault::FileUnlock || !run.reached) {
            EXPECT_EQ(run.result, 1);
        }
        if (run.fault == Fault::FileLock && run.reached) {
            EXPECT_EQ(run.result, 0);
            EXPECT_TRUE(vexotest::syslog_contains("VLIBCFileLock() failed!!"));
        }
        if (run.fault == Fault::FileUnlock && run.reached) {
            EXPECT_TRUE(vexotest::syslog_contains("VLIBCFileUnlock() failed!!"));
        }
    };
    faults::drive("VEXOAutoBlockIsEnabled", enabled);
}

// The three operations that hand their work to the privileged tool when the
// caller is not root: the only call there is the program execution.
TEST_F(FaultDriver, UnprivilegedCallsFailCleanlyWhenTheToolCannotRun)
{
    SKIP_UNLESS_NOBODY_USABLE();
    struct Case {
        // failure is the value each call must return when the program cannot run: -1 for the
        // report, and 0, a plain no, for the two decisions. The calls are plain function pointers,
        // which works because the lambdas capture nothing.
        const char *label;
        int (*call)();
        int failure;
    } cases[] = {
        {"VEXOAutoBlockFailLoginSetWithService (unprivileged)",
         [] { return VEXOAutoBlockFailLoginSetWithService(kCounted, "ssh"); }, -1},
        {"VEXOAutoBlockCheckDenied (unprivileged)", [] { return VEXOAutoBlockCheckDenied(kDenied); }, 0},
        {"VEXOAutoBlockInWhiteList (unprivileged)", [] { return VEXOAutoBlockInWhiteList(kAllowed); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int points = 0, passed = 0;
        // The calls run in a child under another user, so this loop stands in for drive(). It ends
        // at the first n that the operation does not reach.
        for (int n = 1;; n++) {
            vexotest::fake::fail_nth(vexotest::fake::Kind::Exec, n);
            // Result, code and whether the fault was reached, from the child.
            int packed = vexotest::run_as_nobody([&] {
                int fds = vexotest::open_fd_count();
                int rc = c.call();
                int code = VLIBCErrGet();
                bool reached = vexotest::fake::calls(vexotest::fake::Kind::Exec) >= n;
                bool leak = vexotest::open_fd_count() != fds;
                // The child can hand back only one int. Bits 0 to 3 hold rc + 1, so that -1
                // becomes 0 and 0 becomes 1; bits 4 to 23 hold the error code; bit 24 says the
                // fault was reached and bit 25 that a descriptor was left open.
                return (rc + 1) | (code << 4) | (reached ? 1 << 24 : 0) | (leak ? 1 << 25 : 0);
            });
            vexotest::fake::fail_nth(vexotest::fake::Kind::Exec, 0);
            // A packed answer uses bits 0 to 25 only, so it can never be equal to INT32_MIN.
            ASSERT_NE(packed, INT32_MIN);
            const bool reached = (packed & (1 << 24)) != 0;
            if (!reached)
                break;
            points++;
            const int rc = (packed & 0xF) - 1;
            const int code = (packed >> 4) & 0xFFFFF;
            EXPECT_EQ(rc, c.failure);
            EXPECT_EQ(code, ERR_OPERATION_FAILED);
            EXPECT_EQ(packed & (1 << 25), 0) << "descriptor left open";
            if (rc == c.failure && code == ERR_OPERATION_FAILED && (packed & (1 << 25)) == 0)
                passed++;
        }
        std::printf("fault points of %s: exec=%d/%d (total %d/%d)\n", c.label, passed, points, passed, points);
        // Each operation runs the program once: n = 1 is reached and counted, and n = 2 ends the
        // loop.
        EXPECT_EQ(points, 1);
    }
}

} // namespace
