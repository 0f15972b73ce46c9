// Clearing an address's failed attempts from the attempt file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "fastsleep/fastsleep.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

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
    for (size_t i : {0u, 3u, 5u})
        EXPECT_EQ(std::memcmp(&r[i], &cleared, sizeof cleared), 0) << i;
    EXPECT_EQ(r[1].time, now_ - 700);
    EXPECT_STREQ(r[1].ip, "10.0.0.1");
    EXPECT_EQ(r[2].time, now_ - 20);
    EXPECT_STREQ(r[4].ip, "10.0.0.2");
}

} // namespace
} // namespace vexotest
