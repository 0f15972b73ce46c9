// The one real-time test of the record-file lock: a lock held by another
// process for longer than the retry loop lasts. Runs about 30 seconds.
#include <chrono>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class RecordFileLockTest : public SandboxTest {};

TEST_F(RecordFileLockTest, LockHeldLongerThanThirtySecondsFailsAfterAboutThirtySeconds)
{
    const std::string file = path("/tmp/login_fail.list");
    write_records(file, {entry(1, "10.0.0.1")});
    LockHolder holder(file, LOCK_EX);
    ASSERT_TRUE(holder.holding());
    // umask returns the mask it replaces, so setting a known 022 here lets the second call below
    // both read what the open left behind and restore the old mask.
    const mode_t caller = ::umask(022);
    // Counted once the holder exists, so whatever it keeps open is in both counts and only a
    // descriptor left by the failed open makes a difference.
    const int fds = open_fd_count();

    const auto start = std::chrono::steady_clock::now();
    int fd = VEXOAutoBlockFileOpen(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, LOCK_EX | LOCK_NB);
    const auto waited = std::chrono::steady_clock::now() - start;
    const mode_t after = ::umask(caller);

    EXPECT_EQ(fd, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
    // Giving up before 29.5 seconds fails the test, while a loaded machine may overrun 30.
    EXPECT_GE(waited, std::chrono::milliseconds(29500));
    EXPECT_LT(waited, std::chrono::seconds(45));
    EXPECT_EQ(after, 022u);
    EXPECT_EQ(open_fd_count(), fds);
    // A single matcher in ElementsAre demands exactly one log line, so a message per retry would
    // fail.
    EXPECT_THAT(syslog_lines(), ElementsAre(MatchesRegex("autoblock_file_open\\.cc:[0-9]+ Open and lock \\[" + file +
                                                         "\\] failed exceeds try count for 11\\(Resource "
                                                         "temporarily unavailable\\)")));
}

} // namespace
} // namespace vexotest
