// Locked open and close of record files: retries, umask, links, descriptors.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "fastsleep/fastsleep.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Checks how VEXOAutoBlockFileOpen creates, locks, waits, gives up and refuses, and what
// VEXOAutoBlockFileClose releases. The fixture sets the umask to 022, zeroes the pause counters
// and notes how many descriptors are open, so a test can tell whether a call changed the umask,
// waited or leaked. Waiting is judged by the counted pauses, not by the clock. The umask belongs
// to the whole process, so TearDown puts the caller's value back before later tests run.
class FileOpenTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        caller_umask_ = ::umask(022);
        reset_sleep_counts();
        file_ = path("/tmp/records");
        // Counted last, so descriptors opened during set-up are part of the baseline and a
        // difference later comes from the test.
        fds_before_ = open_fd_count();
    }
    void TearDown() override
    {
        ::umask(caller_umask_);
        SandboxTest::TearDown();
    }
    static mode_t current_umask()
    {
        // umask() reports the old value only by setting a new one, so the mask is 0 for a moment
        // and is put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }
    std::string file_;
    int fds_before_ = 0;
    mode_t caller_umask_ = 0;
};

TEST_F(FileOpenTest, MissingFileWithoutCreateFailsAtOnceWithoutMessage)
{
    EXPECT_EQ(VEXOAutoBlockFileOpen(file_.c_str(), O_RDWR | O_NOFOLLOW, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_FILE_NOT_FOUND);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_file_open.cc");
    // A missing file is not retried: unlike a lock conflict, it ends the open before the first
    // pause.
    EXPECT_EQ(sleep_calls(), 0);
    EXPECT_TRUE(syslog_lines().empty());
    EXPECT_EQ(open_fd_count(), fds_before_);
    EXPECT_EQ(current_umask(), 022u);
}

TEST_F(FileOpenTest, CreatedFileIsMode0666UnderUmask022AndUmaskIsKept)
{
    int fd = VEXOAutoBlockFileOpen(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, LOCK_EX | LOCK_NB);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(current_umask(), 022u);
    struct stat st;
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // Under umask 022 an ordinary creation with 0666 would give 0644 (0666 & ~022), so the full
    // 0666 shows that the caller's mask was not applied.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child the host execs must not inherit the lock";
    VEXOAutoBlockFileClose(fd);
    EXPECT_EQ(open_fd_count(), fds_before_);
    EXPECT_EQ(sleep_calls(), 0);
}

TEST_F(FileOpenTest, BadParametersFailAndLeaveUmaskAlone)
{
    // The file exists and can be locked, so in each case below the one bad argument is the only
    // reason to fail.
    write_records(file_, {entry(1, "10.0.0.1")});
    const struct {
        const char *path;
        int flags;
        int lock;
    } cases[] = {
        {nullptr, O_RDONLY, LOCK_SH | LOCK_NB},
        {file_.c_str(), -1, LOCK_SH | LOCK_NB},
        {file_.c_str(), O_RDONLY, -1},
    };
    for (const auto &c : cases) {
        // Without this, the code left by the previous case would satisfy the check even if the
        // call set none.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOAutoBlockFileOpen(c.path, c.flags, c.lock), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_EQ(current_umask(), 022u);
    }
    EXPECT_EQ(sleep_calls(), 0);
    EXPECT_EQ(open_fd_count(), fds_before_);
}

// A conflicting lock held by another process through the whole bound: one
// message with the last errno, about 30 s of pauses that start at a few
// microseconds and never exceed a few milliseconds, no descriptor left, and
// the umask never 0 while the caller pauses.
TEST_F(FileOpenTest, ConflictingLockHeldThroughTheWholeBoundFails)
{
    write_records(file_, {entry(1, "10.0.0.1")});
    // Both directions conflict: an exclusive holder shuts out a shared request, and a shared
    // holder shuts out an exclusive one.
    const struct {
        int held;
        int wanted;
    } cases[] = {{LOCK_EX, LOCK_SH | LOCK_NB}, {LOCK_SH, LOCK_EX | LOCK_NB}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.held);
        clear_syslog();
        reset_sleep_counts();
        LockHolder holder(file_, c.held);
        ASSERT_TRUE(holder.holding());
        // Counted after the holder exists, since any descriptor it keeps in this process would
        // make fds_before_ the wrong baseline.
        const int fds = open_fd_count();
        EXPECT_EQ(VEXOAutoBlockFileOpen(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, c.wanted), -1);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
        // The pauses must add up to the full 30 s and may overshoot by less than 10 ms, which
        // leaves room for a last pause of up to 5 ms.
        EXPECT_GE(slept_micros(), 30'000'000);
        EXPECT_LT(slept_micros(), 30'010'000);
        EXPECT_LE(first_pause_micros(), 10);
        EXPECT_LE(longest_pause_micros(), 5000);
        // Threads share the umask, so a pause at 0 would let files created elsewhere in the host
        // lose their mask.
        EXPECT_EQ(sleeps_with_umask_zero(), 0);
        EXPECT_EQ(current_umask(), 022u);
        EXPECT_THAT(syslog_lines(),
                    ElementsAre(MatchesRegex("autoblock_file_open\\.cc:[0-9]+ Open and lock \\[" + file_ +
                                             "\\] failed exceeds try count for 11\\(Resource temporarily unavailable\\)")));
    }
}

TEST_F(FileOpenTest, LockReleasedAfterAFewTriesLetsTheOpenSucceed)
{
    write_records(file_, {entry(1, "10.0.0.1")});
    // The 30-second bound takes at least 300 ms here; the child lets go after 100 ms.
    LockHolder holder(file_, LOCK_EX, 100ms);
    ASSERT_TRUE(holder.holding());
    int fd = VEXOAutoBlockFileOpen(file_.c_str(), O_RDWR | O_NOFOLLOW, LOCK_EX | LOCK_NB);
    ASSERT_GE(fd, 0);
    // At least one pause proves that the first try met the lock; a total below 30 s proves that
    // the open got in before the bound.
    EXPECT_GE(sleep_calls(), 1);
    EXPECT_LT(slept_micros(), 30'000'000);
    EXPECT_TRUE(syslog_lines().empty());
    VEXOAutoBlockFileClose(fd);
}

TEST_F(FileOpenTest, SharedLockDoesNotKeepOtherReadersOut)
{
    write_records(file_, {entry(1, "10.0.0.1")});
    LockHolder holder(file_, LOCK_SH);
    ASSERT_TRUE(holder.holding());
    int fd = VEXOAutoBlockFileOpen(file_.c_str(), O_RDONLY, LOCK_SH | LOCK_NB);
    ASSERT_GE(fd, 0);
    // Shared locks coexist, so the first try must succeed without a pause.
    EXPECT_EQ(sleep_calls(), 0);
    VEXOAutoBlockFileClose(fd);
}

// Planted at a record file's path, a FIFO (kept full, no reader), a
// directory, a socket or a device fails at once with ERR_STAT_FAILED and the
// stat message, for every open the library makes: nothing blocks, nothing
// waits, nothing is written.
TEST_F(FileOpenTest, NonRegularFileFailsAtOnceWithStatFailed)
{
    const struct {
        const char *name;
        std::function<bool(const std::string &)> plant;
    } kinds[] = {
        {"fifo", [](const std::string &p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
        {"directory", [](const std::string &p) { return ::mkdir(p.c_str(), 0777) == 0; }},
        {"socket",
         [](const std::string &p) {
             // Binding creates the socket's node in the file system. The node outlives the
             // descriptor, so the path still holds a socket after the close.
             int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
             bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
             ::close(s);
             return ok;
         }},
        {"device", [](const std::string &p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
    };
    // These opens differ in how they could get stuck: on a FIFO with no other end, a plain
    // O_WRONLY or O_RDONLY open blocks, while on Linux O_RDWR returns at once.
    const struct {
        int flags;
        int lock;
    } opens[] = {{O_RDWR | O_NOFOLLOW, LOCK_EX | LOCK_NB},
                 {O_RDWR | O_CREAT | O_NOFOLLOW, LOCK_EX | LOCK_NB},
                 {O_WRONLY | O_NOFOLLOW, LOCK_EX | LOCK_NB},
                 {O_RDONLY, LOCK_SH | LOCK_NB}};
    for (const auto &k : kinds) {
        // Both removals are needed because unlink cannot remove a directory and rmdir removes
        // nothing else; the call that does not fit the previous kind fails and is ignored.
        SCOPED_TRACE(k.name);
        ::unlink(file_.c_str());
        ::rmdir(file_.c_str());
        // Creating the device node needs CAP_MKNOD on Linux; without it this assertion ends the
        // test at that kind.
        ASSERT_TRUE(k.plant(file_)) << std::strerror(errno);
        for (const auto &o : opens) {
            SCOPED_TRACE(o.flags);
            // Log, pause counters and error code start afresh for each open, so the single
            // expected message cannot come from the one before.
            clear_syslog();
            reset_sleep_counts();
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(VEXOAutoBlockFileOpen(file_.c_str(), o.flags, o.lock), -1);
            EXPECT_EQ(VLIBCErrGet(), ERR_STAT_FAILED);
            EXPECT_EQ(sleep_calls(), 0);
            EXPECT_THAT(syslog_lines(), ElementsAre(MatchesRegex("autoblock_file_open\\.cc:[0-9]+ Fail to stat \\[" +
                                                                 file_ + "\\], errno=\\[[0-9]+/.*\\]")));
        }
    }
    ::unlink(file_.c_str());
    ::rmdir(file_.c_str());
    EXPECT_EQ(open_fd_count(), fds_before_);
}

TEST_F(FileOpenTest, SymbolicLinkAtThePathIsNeverFollowed)
{
    const std::string target = path("/tmp/target");
    // Each case exposes a different harm from following the link: O_CREAT would create the missing
    // target, and O_TRUNC would empty the existing one.
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling);
        ::unlink(file_.c_str());
        ::unlink(target.c_str());
        if (!dangling)
            write_file(target, "keep", 0644);
        ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0);
        clear_syslog();
        EXPECT_EQ(VEXOAutoBlockFileOpen(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, LOCK_EX | LOCK_NB),
                  -1);
        // A link is retried like a held lock until the bound runs out. Errno 40 is ELOOP, which
        // O_NOFOLLOW gives for a symbolic link on Linux.
        EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
        EXPECT_TRUE(syslog_contains("failed exceeds try count for 40("));
        if (dangling)
            EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was created";
        else
            EXPECT_EQ(read_file(target), "keep");
    }
    EXPECT_EQ(open_fd_count(), fds_before_);
}

TEST_F(FileOpenTest, CloseReleasesTheLockForTheNextOpen)
{
    write_records(file_, {entry(1, "10.0.0.1")});
    int fd = VEXOAutoBlockFileOpen(file_.c_str(), O_RDWR, LOCK_EX | LOCK_NB);
    ASSERT_GE(fd, 0);
    VEXOAutoBlockFileClose(fd);
    // A second open file description conflicts with the first unless the
    // first was unlocked and closed.
    fd = VEXOAutoBlockFileOpen(file_.c_str(), O_RDWR, LOCK_EX | LOCK_NB);
    ASSERT_GE(fd, 0);
    // No pause means the second open got the lock at its first try, so the close had already
    // released it.
    EXPECT_EQ(sleep_calls(), 0);
    VEXOAutoBlockFileClose(fd);
    EXPECT_EQ(open_fd_count(), fds_before_);
    EXPECT_TRUE(syslog_lines().empty());
}

TEST_F(FileOpenTest, CloseOfNegativeDescriptorDoesNothingAndFailedUnlockIsLogged)
{
    VEXOAutoBlockFileClose(-1);
    EXPECT_TRUE(syslog_lines().empty());
    EXPECT_EQ(VLIBCErrGet(), 0);

    // A real open supplies a plausible number. It stays invalid after the close only while nothing
    // else opens a descriptor, because the lowest free number is handed out next.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd); // fd now names nothing: the unlock fails
    VEXOAutoBlockFileClose(fd);
    EXPECT_THAT(syslog_lines(), ElementsAre(MatchesRegex("autoblock_file_close\\.cc:[0-9]+ Fail to unlock autoblock "
                                                         "file, errno=\\[9/Bad file descriptor\\]")));
    // The failed unlock shows up only in the syslog; the error code stays 0, so a caller cannot
    // learn of it there.
    EXPECT_EQ(VLIBCErrGet(), 0);
}

} // namespace
} // namespace vexotest
