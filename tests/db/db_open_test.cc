// Opening and creating the block database.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db_support.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

// A failed stat is recorded but does not stop the caller, which then gets an all-zero struct: the
// mode checks would fail as well, but an owner check against 0 would still pass.
struct stat stat_of(const char *p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p, &st), 0) << p;
    return st;
}

bool exists(const char *p) { return ::access(p, F_OK) == 0; }

// Reads the first schema through a connection of the test's own (what the
// library adds beyond it is the upgrade's, tests/db/schema_upgrade_test.cc).
std::vector<std::string> schema()
{
    // Opened read-only and without the create flag, so looking at a missing database does not
    // bring it into being. The list then stays empty and differs from kSchema.
    sqlite3 *raw = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(VEXO_DB_PATH, &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        out = column_texts(raw, "SELECT type || ' ' || name || ' ' || tbl_name || ': ' || ifnull(sql, '') FROM sqlite_master "
                                "WHERE name IN ('AutoBlockIP', 'result_deny_idx', 'result_expiretime_idx', "
                                "'sqlite_autoindex_AutoBlockIP_1') ORDER BY name");
    // SQLite usually hands out a handle even when the open failed, so it is closed on both paths;
    // closing null does nothing.
    sqlite3_close(raw);
    return out;
}

// Compared character for character with the text SQLite keeps of each CREATE statement, so
// spelling and spacing count. The entries stand in the order of the query's ORDER BY name. The
// automatic index of the primary key has no SQL text, and ifnull turns that into nothing after the
// colon.
const std::vector<std::string> kSchema = {
    "table AutoBlockIP AutoBlockIP: CREATE TABLE AutoBlockIP(IP varchar(50) PRIMARY KEY,RecordTime date NOT "
    "NULL,ExpireTime date NOT NULL,Deny boolean NOT NULL,IPStd varchr(50) NOT NULL)",
    "index result_deny_idx AutoBlockIP: CREATE INDEX result_deny_idx ON AutoBlockIP(Deny)",
    "index result_expiretime_idx AutoBlockIP: CREATE INDEX result_expiretime_idx ON AutoBlockIP(ExpireTime)",
    "index sqlite_autoindex_AutoBlockIP_1 AutoBlockIP: ",
};

using DbOpenTest = SandboxTest;

TEST_F(DbOpenTest, FirstOpenCreatesARootOnlyDatabaseWithTableAndIndexes)
{
    ASSERT_FALSE(exists(VEXO_DB_PATH));
    sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(sqlite3_get_autocommit(db), 0); // outside any transaction
    VEXOAutoBlockDBClose(db);
    struct stat st = stat_of(VEXO_DB_PATH);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(schema(), kSchema);
    EXPECT_TRUE(syslog_lines().empty());
}

TEST_F(DbOpenTest, CreatedFileIsRootOnlyWhateverTheCallersUmask)
{
    // A mask can only take bits away: creating with 0600 alone would give 0400 under 0277 and 0000
    // under 0777. The file is removed each time so that every round really creates it.
    for (mode_t mask : {0000, 0022, 0277, 0777}) {
        ::unlink(VEXO_DB_PATH);
        mode_t old = ::umask(mask);
        sqlite3 *db = nullptr;
        // The result is kept and checked only after the old umask is back, because a failing
        // ASSERT leaves the test at once and the mask belongs to the whole process.
        int rc = VEXOAutoBlockDBOpen(&db);
        ::umask(old);
        ASSERT_EQ(rc, 0) << "umask " << mask;
        VEXOAutoBlockDBClose(db);
        EXPECT_EQ(stat_of(VEXO_DB_PATH).st_mode & 07777, 0600u) << "umask " << mask;
    }
}

TEST_F(DbOpenTest, LaterOpensKeepContentOwnerAndModeOfTheExistingFile)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    // After the address come the IPStd text, record time, expire time, deny flag and replace flag.
    // Row lists the deny flag before IPStd, hence the different order in the comparison below.
    ASSERT_EQ(VEXOAutoBlockDBIPAdd(db, "10.0.0.1", "S", 5, 0, 1, 0), 0);
    VEXOAutoBlockDBClose(db);
    // Owner and mode changed by hand are not put back: an existing file is only opened.
    ASSERT_EQ(::chown(VEXO_DB_PATH, 0, kNobody), 0);
    ASSERT_EQ(::chmod(VEXO_DB_PATH, 0640), 0);
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    EXPECT_EQ(all_rows(db), (std::vector<Row>{{"10.0.0.1", 5, 0, 1, "S"}}));
    VEXOAutoBlockDBClose(db);
    struct stat st = stat_of(VEXO_DB_PATH);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(schema(), kSchema);
}

TEST_F(DbOpenTest, EmptyFileAtThePathIsGivenSchemaOwnerAndMode)
{
    // Mode and owner start out different from the expected ones, so the checks below show that the
    // open changed them.
    write_file(VEXO_DB_PATH, "", 0644);
    ASSERT_EQ(::chown(VEXO_DB_PATH, kNobody, kNobody), 0);
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    EXPECT_EQ(VEXOAutoBlockDBIPAdd(db, "10.0.0.1", "S", 5, 0, 1, 0), 0);
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db, "10.0.0.1"), AUTOBLOCK_STATUS_DENY);
    VEXOAutoBlockDBClose(db);
    struct stat st = stat_of(VEXO_DB_PATH);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(schema(), kSchema);
}

// The schema of an empty file that this open did not create cannot be
// written (another process holds the file): the open fails, the file stays.
TEST_F(DbOpenTest, FailedSchemaOnAnEmptyFileThatWasThereKeepsTheFile)
{
    write_file(VEXO_DB_PATH, "", 0600);
    // The child is forked here, before this process has any connection to the file, and takes its
    // lock only in lock().
    DbLockHolder holder(VEXO_DB_PATH);
    ASSERT_TRUE(holder.lock());
    // A non-null start value makes the null check below prove that the failed open itself cleared
    // the handle.
    sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
    EXPECT_EQ(VEXOAutoBlockDBOpen(&db), -1);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_db_open.cc");
    EXPECT_TRUE(syslog_contains(" VEXOAutoBlockDBOpen: Fail to create TAble: database is locked.\n"));
    EXPECT_TRUE(exists(VEXO_DB_PATH));
}

// The schema of a file this open created cannot be written (no file may
// grow in this child): the file is removed again and the next open starts afresh.
TEST_F(DbOpenTest, FailedSchemaOnAFileThisOpenCreatedRemovesIt)
{
    // The size limit and the ignored signal apply to a whole process, so they are set in a child.
    // With SIGXFSZ at its default the first write past the limit would kill the child instead of
    // failing.
    int result = run_in_child([] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = {0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &none) < 0)
            return -100;
        sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
        int rc = VEXOAutoBlockDBOpen(&db);
        bool logged = syslog_contains(" VEXOAutoBlockDBOpen: Fail to create TAble: ");
        // The child answers with one number: the error code if all went as expected, otherwise
        // -200 + rc. An open that succeeds by mistake gives -200, a failed one with a wrong handle
        // or log gives -201.
        return rc == -1 && db == nullptr && logged ? VLIBCErrGet() : -200 + rc;
    });
    EXPECT_EQ(result, ERR_OPERATION_FAILED);
    EXPECT_FALSE(exists(VEXO_DB_PATH));
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    VEXOAutoBlockDBClose(db);
    EXPECT_EQ(schema(), kSchema);
}

TEST_F(DbOpenTest, OpenThatCannotCreateTheFileFailsAndLeavesNothing)
{
    SKIP_UNLESS_NOBODY_USABLE();
    int result = run_as_nobody([] {
        sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
        int rc = VEXOAutoBlockDBOpen(&db);
        bool logged = syslog_contains("autoblock_db_open.cc:") && syslog_contains(" VEXOAutoBlockDBOpen: ");
        return rc == -1 && db == nullptr && logged ? VLIBCErrGet() : -200 + rc;
    });
    // A file that cannot be opened is ERR_DB_ACCESS, whereas a schema that cannot be written is
    // ERR_OPERATION_FAILED.
    EXPECT_EQ(result, ERR_DB_ACCESS);
    EXPECT_FALSE(exists(VEXO_DB_PATH));
}

TEST_F(DbOpenTest, OpenOfAnExistingFileThatCannotBeOpenedLeavesTheFile)
{
    SKIP_UNLESS_NOBODY_USABLE();
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    VEXOAutoBlockDBClose(db);
    // The file was created by root with mode 0600, so the other user can neither read nor write
    // it.
    int result = run_as_nobody([] {
        sqlite3 *db = reinterpret_cast<sqlite3 *>(1);
        int rc = VEXOAutoBlockDBOpen(&db);
        return rc == -1 && db == nullptr ? VLIBCErrGet() : -200 + rc;
    });
    EXPECT_EQ(result, ERR_DB_ACCESS);
    EXPECT_EQ(schema(), kSchema);
}

TEST_F(DbOpenTest, FileThatIsNoDatabaseIsOpenedAndLeftAsItIs)
{
    const std::string junk(4096, 'x');
    write_file(VEXO_DB_PATH, junk, 0600);
    sqlite3 *db = nullptr;
    // SQLite does not look at the header until a statement needs it, so the open succeeds and the
    // lookup is the first to fail.
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    EXPECT_EQ(VEXOAutoBlockDbIpStatus(db, "10.0.0.1"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_DB_ACCESS);
    VEXOAutoBlockDBClose(db);
    EXPECT_EQ(read_file(VEXO_DB_PATH), junk);
}

TEST_F(DbOpenTest, MissingHandlePointerFailsAndTouchesNothing)
{
    EXPECT_EQ(VEXOAutoBlockDBOpen(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_db_open.cc");
    EXPECT_FALSE(exists(VEXO_DB_PATH));
    VEXOAutoBlockDBClose(nullptr); // does nothing
}

TEST_F(DbOpenTest, OpenAndCloseLeaveNoDescriptorBehind)
{
    int before = open_fd_count();
    for (int i = 0; i < 3; i++) { // creating, then opening
        sqlite3 *db = nullptr;
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        // The lookup makes SQLite use the file. A statement it left unfinalized would keep the
        // connection and its descriptor open past the close.
        ASSERT_EQ(VEXOAutoBlockDbIpStatus(db, "10.0.0.1"), AUTOBLOCK_STATUS_NONE);
        VEXOAutoBlockDBClose(db);
    }
    EXPECT_EQ(open_fd_count(), before);
}

} // namespace
} // namespace vexotest
