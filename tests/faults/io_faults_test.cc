// I/O faults made real: a read-only database, an attempt file that is a
// directory or a dangling symbolic link, full file systems (small tmpfs
// mounts over the sandbox's etc/ and tmp/), and a legacy deny file whose size
// is not a whole number of records.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver.h"
#include "support/db_rows.h"

namespace {

using faults::expect_clean;
using faults::live_records;
using faults::row;

// Runs the auto-block library against storage that refuses or cuts short its writes, then checks
// both the reported result and what is left on file. A test first puts its rows or records in
// place, since they could not be written afterwards, then spoils the storage with a mount, a
// filler file or an odd path, and makes its library calls inside expect_clean. The IoFaults
// fixture remembers the mounts and undoes them in TearDown. Tests that need a mount are skipped,
// with the reason, where one cannot be made.
constexpr const char *kDenied = "192.0.2.1";
constexpr const char *kFresh = "203.0.113.5";
constexpr const char *kCounted = "198.51.100.7";

// Read once at start-up, so all the times in a test are offsets from the same instant, however
// long the run takes.
const int32_t kNow = static_cast<int32_t>(std::time(nullptr));

// The caller owns the list and frees it with VLIBCSzListFree.
VLIBCSzList *make_list(std::initializer_list<const char *> items)
{
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    // The push takes the address of the pointer, so the list to return is the one it holds after
    // the last push.
    for (const char *i : items)
        VLIBCSzListPush(&list, i);
    return list;
}

// Mounts made by a test, undone in TearDown whatever the test did.
class IoFaults : public vexotest::SandboxTest {
protected:
    // Runs after a failed or skipped test too, which is why the tests never unmount anything
    // themselves.
    void TearDown() override
    {
        // Newest first, so a mount made on top of another goes before the one beneath it.
        // MNT_DETACH takes the mount out of the tree even if something still holds a file open in
        // it.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
        mounts_.clear();
        // Last, so the base class finds the sandbox's own files and not the ones a mount laid over
        // them.
        vexotest::SandboxTest::TearDown();
    }

    // An empty tmpfs of bytes over dir; the reason when it cannot be made.
    std::string mount_tmpfs(const std::string &dir, size_t bytes, mode_t mode)
    {
        if (::geteuid() != 0)
            return "mounting a small file system needs root";
        std::string options = "size=" + std::to_string(bytes) + ",mode=" + std::to_string(mode / 64) +
                              std::to_string(mode / 8 % 8) + std::to_string(mode % 8);
        // From here on the mount hides whatever dir held before, so a test must write the files it
        // needs after this call.
        if (::mount("vexotest", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        // Noted only once the mount exists, so TearDown has nothing to undo for a failed one.
        mounts_.push_back(dir);
        return {};
    }

    // The file at path, made read-only in place by a read-only bind mount.
    std::string bind_read_only(const std::string &path)
    {
        // The tests that mount run as root, and root ignores permission bits: clearing the file's
        // write mode would stop nothing, while a read-only mount stops root too.
        if (::geteuid() != 0)
            return "a read-only bind mount needs root";
        // Binds the file onto itself, so its path stays the same. The file must already exist,
        // which is why callers put a row in the database first.
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind-mount here: ") + std::strerror(errno);
        // Noted before the second step: if the remount fails, the plain bind is still there and
        // must be undone.
        mounts_.push_back(path);
        // A separate call, because Linux ignores MS_RDONLY in the call that creates a bind mount;
        // only a remount applies it.
        if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return std::string("cannot make a bind mount read-only: ") + std::strerror(errno);
        return {};
    }

    // Fills the file system of dir until a write fails with ENOSPC.
    static void fill(const std::string &dir)
    {
        // O_TRUNC lets a test fill the same file system twice: the old filler's space is given
        // back and taken again, along with anything freed in between.
        int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        char block[4096] = {};
        // Ends on a short write as well as on an error. The cast keeps the comparison signed;
        // against a plain sizeof, the -1 of a failed write would become a huge unsigned number and
        // the loop would not stop.
        for (;;) {
            ssize_t n = ::write(fd, block, sizeof block);
            if (n < static_cast<ssize_t>(sizeof block))
                break;
        }
        // Whatever part of a page is left goes too.
        while (::write(fd, block, 1) == 1) {
        }
        ::close(fd);
    }

private:
    // Mount points in the order they were mounted; TearDown walks them backwards.
    std::vector<std::string> mounts_;
};

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. An empty reason means the setup worked and the test goes on.
#define SKIP_WITH(reason)                                                                                              \
    do {                                                                                                               \
        std::string why_ = (reason);                                                                                   \
        if (!why_.empty())                                                                                             \
            GTEST_SKIP() << why_;                                                                                      \
    } while (0)

// ---- Read-only database ----

struct Call {
    const char *what;
    std::function<int()> call;
    int result;
    int code; // 0: not checked
};

TEST_F(IoFaults, ReadOnlyDatabaseFailsEveryWriteAndStillAnswersReads)
{
    vexotest::put_row({kDenied, 1, kNow - 100, kNow + 86400});
    vexotest::put_row({"192.0.2.3", 1, kNow - 100, kNow - 10}); // expired: every writer releases it first
    // After both rows, which could not be stored once the file is read-only.
    SKIP_WITH(bind_read_only(VEXO_DB_PATH));

    static const Call calls[] = {
        {"block", [] { return VEXOAutoBlockIPAddWithService(kFresh, "ftp"); }, -1, ERR_OPERATION_FAILED},
        {"bulk add",
         [] {
             VLIBCSzList *l = make_list({kFresh});
             int rc = VEXOAutoBlockIPListAdd(l, 0, 1, 0);
             VLIBCSzListFree(l);
             return rc;
         },
         -1, ERR_OPERATION_FAILED},
        {"bulk delete",
         [] {
             VLIBCSzList *l = make_list({kDenied});
             int rc = VEXOAutoBlockIPListDel(l);
             VLIBCSzListFree(l);
             return rc;
         },
         -1, ERR_OPERATION_FAILED},
        {"typed delete",
         [] {
             VLIBCSzList *l = make_list({kDenied});
             VLIBCSzList *deleted = VLIBCSzListAlloc(1);
             int rc = VEXOAutoBlockIPListDelType(1, l, &deleted);
             VLIBCSzListFree(l);
             VLIBCSzListFree(deleted);
             return rc;
         },
         -1, ERR_OPERATION_FAILED},
        {"list query",
         [] {
             // The list query is expected to fail like the writers, while the two questions about
             // a single address below still get their answer.
             AutoBlockIPInfo *list = nullptr;
             int32_t count = 0, total = 0;
             int rc = VEXOAutoBlockIPListGet(1, 0, 10, nullptr, 0, 0, &list, &count, &total);
             VEXOAutoBlockIPInfoFree(list);
             return rc;
         },
         -1, ERR_OPERATION_FAILED},
        {"status", [] { return VEXOAutoBlockIpStatus(kDenied); }, AUTOBLOCK_STATUS_DENY, 0},
        {"denial check", [] { return VEXOAutoBlockCheckDenied(kDenied); }, 1, 0},
        {"failed login (count only)", [] { return VEXOAutoBlockFailLoginSetWithService(kCounted, "ssh"); }, 0, 0},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.what);
        // Clears the last error, so a code left by the previous call in the table cannot pass for
        // this one's.
        VLIBCErrSetEx(0, "", 0);
        expect_clean([&] {
            EXPECT_EQ(c.call(), c.result);
            if (c.code != 0) {
                EXPECT_EQ(VLIBCErrGet(), c.code);
            }
        });
    }
    EXPECT_FALSE(row(kFresh).has_value());
    EXPECT_TRUE(row(kDenied).has_value());
    // The expired row must still be there as well: a failed call may not leave its release of old
    // rows behind.
    EXPECT_TRUE(row("192.0.2.3").has_value());
    EXPECT_EQ(faults::notifications().size(), 0u);
}

TEST_F(IoFaults, ReadOnlyDatabaseKeepsTheLegacyFileForTheNextOpen)
{
    vexotest::put_row({kDenied, 1, kNow - 100, kNow + 86400});
    vexotest::write_records(VEXO_LEGACY_DENY_PATH, {vexotest::entry(kNow - 5, "198.51.100.20")});
    SKIP_WITH(bind_read_only(VEXO_DB_PATH));
    expect_clean([] {
        sqlite3 *db = nullptr;
        // The open succeeds although the legacy entries cannot be brought in: a usable handle
        // matters more here than the import.
        EXPECT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        ASSERT_NE(db, nullptr);
        // Non-zero means no transaction is open, so the failed import did not leave one pending on
        // the handle it returned.
        EXPECT_NE(sqlite3_get_autocommit(db), 0);
        VEXOAutoBlockDBClose(db);
    });
    EXPECT_EQ(::access(VEXO_LEGACY_DENY_PATH, F_OK), 0) << "entries dropped with the file";
    EXPECT_FALSE(row("198.51.100.20").has_value());
}

// ---- Attempt file that is a directory or a dangling link ----

TEST_F(IoFaults, AttemptFileThatIsADirectoryIsNeverWrittenOrRead)
{
    ASSERT_EQ(::mkdir(VEXO_ATTEMPT_PATH, 0777), 0);
    expect_clean([] {
        // The caller gets 0 although nothing was counted; the failure shows only in the error code
        // and the syslog.
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(kCounted, "ssh"), 0);
        EXPECT_EQ(VLIBCErrGet(), ERR_STAT_FAILED);
        EXPECT_TRUE(vexotest::syslog_contains("VEXOAutoBlockFileLock() failed!!"));
    });
    expect_clean([] {
        EXPECT_EQ(VEXOAutoBlockFailLoginReset(kCounted), 0);
        EXPECT_EQ(VLIBCErrGet(), ERR_STAT_FAILED);
    });
    struct stat st;
    ASSERT_EQ(::stat(VEXO_ATTEMPT_PATH, &st), 0);
    expect_clean([&] {
        AutoBlockEntry **array = nullptr;
        // Values no call would return, so the 0 expected below must have been written by the call.
        int32_t count = -7, total = -7;
        int rc = VEXOAutoBlockIPGet(VEXO_ATTEMPT_PATH, 0, 5, nullptr, &array, &count, &total);
        // A directory is opened, and fails, unless its file system gives it
        // no size at all (a tmpfs gives an empty one 40 bytes, ext4 4096).
        if (st.st_size > 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_STAT_FAILED);
            EXPECT_EQ(array, nullptr);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(count, 0);
        }
        VEXOAutoBlockFree(array, 5);
    });
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(IoFaults, DanglingLinkAtTheAttemptPathIsNeverFollowed)
{
    const std::string target = vexotest::path("/tmp/elsewhere");
    ASSERT_EQ(::symlink(target.c_str(), VEXO_ATTEMPT_PATH), 0);
    expect_clean([] {
        EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(kCounted, "ssh"), 0);
        EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
    });
    expect_clean([] { EXPECT_EQ(VEXOAutoBlockFailLoginReset(kCounted), 0); });
    expect_clean([] {
        AutoBlockEntry **array = nullptr;
        int32_t count = -7, total = -7;
        EXPECT_EQ(VEXOAutoBlockIPGet(VEXO_ATTEMPT_PATH, 0, 5, nullptr, &array, &count, &total), 0);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(count, 0);
    });
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was created";
    struct stat st;
    // lstat looks at the link itself; stat would follow it and fail, as the target does not exist.
    ASSERT_EQ(::lstat(VEXO_ATTEMPT_PATH, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// ---- Full file systems ----

// Records whose end lies a few bytes short of a page boundary: an append on
// a full file system can then write only part of a record.
std::vector<AutoBlockEntry> live_attempts(int n)
{
    std::vector<AutoBlockEntry> records;
    // Gives every record its own address: record 249 ends in 249, and record 250 starts again at 0
    // with the third number one higher.
    for (int i = 0; i < n; i++)
        records.push_back(vexotest::entry(kNow - 5, ("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str()));
    return records;
}

TEST_F(IoFaults, AppendOnAFullFileSystemLeavesNoPartRecord)
{
    SKIP_WITH(mount_tmpfs(vexotest::path("/tmp"), 64 * 1024, 01777));
    for (int records : {93, 1024}) { // 4092 bytes: 4 left in the page; 45056: page-aligned
        SCOPED_TRACE(std::to_string(records) + " records");
        vexotest::write_records(VEXO_ATTEMPT_PATH, live_attempts(records));
        // Filled after the records are written, so the only room left is the slack in the attempt
        // file's last page.
        fill(vexotest::path("/tmp"));
        expect_clean([] { EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(kFresh, "ssh"), 0); });
        struct stat st;
        ASSERT_EQ(::stat(VEXO_ATTEMPT_PATH, &st), 0);
        // With 93 records, an append that kept its 4 bytes would leave 4096, and 4096 % 44 is 4.
        EXPECT_EQ(st.st_size % 44, 0) << "part of a record at the end: " << st.st_size;
        // Room again: the next attempt lands on a record boundary.
        ::unlink(vexotest::path("/tmp/filler").c_str());
        expect_clean([] { EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(kFresh, "ssh"), 0); });
        EXPECT_GE(live_records(kFresh), 1);
        // A record with time 0 is accepted as an empty slot. In others, a shifted boundary would
        // show as an address that is neither a seeded one nor kFresh.
        for (const AutoBlockEntry &e : vexotest::read_records(VEXO_ATTEMPT_PATH))
            EXPECT_TRUE(e.time == 0 || std::string(e.ip).rfind("10.9.", 0) == 0 || std::string(e.ip) == kFresh)
                << "misaligned record: " << std::string(e.ip, strnlen(e.ip, sizeof e.ip));
        ::unlink(VEXO_ATTEMPT_PATH);
    }
}

// What a writer killed inside its append leaves: part of a record at the end.
TEST_F(IoFaults, TornTailIsCutSoTheNextRecordStartsOnABoundary)
{
    std::vector<AutoBlockEntry> records = live_attempts(2);
    std::string bytes(reinterpret_cast<const char *>(records.data()), records.size() * sizeof(AutoBlockEntry));
    // Ten bytes: four for the time and six of the address. The literal is in two pieces because a
    // hex escape takes every hex digit after it, so "\x04" would swallow the "10".
    bytes += std::string("\x01\x02\x03\x04" "10.9.9", 10);
    vexotest::write_file(VEXO_ATTEMPT_PATH, bytes, 0666);
    expect_clean([] { EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(kFresh, "ssh"), 0); });
    auto after = vexotest::read_records(VEXO_ATTEMPT_PATH);
    // Two records and the tail are 98 bytes; cut back to 88 and with one record added they make
    // 132. This must hold before after[2] is read.
    ASSERT_EQ(vexotest::read_file(VEXO_ATTEMPT_PATH).size(), 3 * sizeof(AutoBlockEntry));
    EXPECT_STREQ(after[2].ip, kFresh);
    EXPECT_STREQ(after[0].ip, "10.9.0.0");
}

TEST_F(IoFaults, FirstAttemptOnAFullFileSystemIsLostCleanly)
{
    SKIP_WITH(mount_tmpfs(vexotest::path("/tmp"), 16 * 1024, 01777));
    fill(vexotest::path("/tmp"));
    expect_clean([] { EXPECT_EQ(VEXOAutoBlockFailLoginSetWithService(kFresh, "ssh"), 0); });
}

TEST_F(IoFaults, FullDatabaseFileSystemFailsWritesAndKeepsTheDatabaseWhole)
{
    const std::string etc = vexotest::path("/etc");
    // Mounted before the settings and rows are written, since it hides the ones already in etc.
    SKIP_WITH(mount_tmpfs(etc, 256 * 1024, 0755));
    vexotest::write_settings(3, 10, 1);
    vexotest::put_row({kDenied, 1, kNow - 100, kNow + 86400});
    vexotest::put_row({"192.0.2.3", 1, kNow - 100, kNow - 10});
    fill(etc);

    expect_clean([] {
        EXPECT_EQ(VEXOAutoBlockIPAddWithService(kFresh, "ftp"), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    });
    expect_clean([] {
        VLIBCSzList *l = make_list({kDenied});
        EXPECT_EQ(VEXOAutoBlockIPListDel(l), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
        VLIBCSzListFree(l);
    });
    expect_clean([] { EXPECT_EQ(VEXOAutoBlockIpStatus(kDenied), AUTOBLOCK_STATUS_DENY); });
    EXPECT_FALSE(row(kFresh).has_value());
    EXPECT_TRUE(row(kDenied).has_value());
    EXPECT_EQ(faults::notifications().size(), 0u);

    // A first open on the full file system leaves no database behind. The
    // space the old database freed is filled again first.
    ::unlink(VEXO_DB_PATH);
    fill(etc);
    expect_clean([] {
        sqlite3 *db = nullptr;
        EXPECT_EQ(VEXOAutoBlockDBOpen(&db), -1);
        // A failed open must hand back no handle, not one on a half-made database.
        EXPECT_EQ(db, nullptr);
        EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
        VEXOAutoBlockDBClose(db);
    });
    EXPECT_NE(::access(VEXO_DB_PATH, F_OK), 0);
}

TEST_F(IoFaults, FullEventLogFileSystemKeepsTheBlockAndWholeLines)
{
    const std::string log = vexotest::path("/var/log/vexo");
    SKIP_WITH(mount_tmpfs(log, 16 * 1024, 0755));
    // An event file that ends a few bytes short of a page boundary.
    vexotest::write_file(VEXO_EVENTS_PATH, std::string(4086, ' ') + "{\"x\":1}\n", 0644);
    // The event file is 4086 + 8 = 4094 bytes long, so just 2 bytes of its page remain for the
    // next event.
    fill(log);
    expect_clean([] { EXPECT_EQ(VEXOAutoBlockIPAddWithService(kFresh, "ftp"), 0); });
    EXPECT_TRUE(row(kFresh).has_value()) << "the block must stand whatever the event log did";
    ::unlink((log + "/filler").c_str());
    expect_clean([] { EXPECT_EQ(VEXOAutoBlockIPAddWithService("203.0.113.6", "ftp"), 0); });
    // A piece of the first event left in the file would run into the second one's line, which
    // would then not parse.
    EXPECT_NO_THROW(vexotest::read_jsonl(VEXO_EVENTS_PATH));
}

// ---- Legacy deny file of an odd size ----

TEST_F(IoFaults, LegacyFileWithATrailingPartRecordMigratesItsWholeRecords)
{
    std::vector<AutoBlockEntry> records = {vexotest::entry(kNow - 50, "198.51.100.20"),
                                           vexotest::entry(kNow - 40, "198.51.100.21")};
    std::string bytes(reinterpret_cast<const char *>(records.data()), records.size() * sizeof(AutoBlockEntry));
    // Nine characters and the closing zero byte: 98 bytes in all, which is two records of 44 and
    // 10 left over.
    bytes += std::string("198.51.10", 10); // a record cut short
    vexotest::write_file(VEXO_LEGACY_DENY_PATH, bytes, 0600);
    expect_clean([] {
        sqlite3 *db = nullptr;
        EXPECT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        VEXOAutoBlockDBClose(db);
    });
    EXPECT_TRUE(row("198.51.100.20").has_value());
    EXPECT_TRUE(row("198.51.100.21").has_value());
    EXPECT_EQ(vexotest::db_rows().size(), 2u);
    // Here the import succeeded, so the legacy file is gone; the read-only test above expects it
    // to stay.
    EXPECT_NE(::access(VEXO_LEGACY_DENY_PATH, F_OK), 0);

    // The same bytes as any record file: two whole records, two slots.
    const std::string other = vexotest::path("/tmp/records");
    vexotest::write_file(other, bytes, 0644);
    expect_clean([&] {
        AutoBlockEntry **array = nullptr;
        int32_t count = -7, total = -7;
        EXPECT_EQ(VEXOAutoBlockIPGet(other.c_str(), 0, 5, nullptr, &array, &count, &total), 0);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(total, 2);
        VEXOAutoBlockFree(array, 5);
    });
}

} // namespace
