// cmake --install into a staging directory, then the example consumer built
// against it with pkg-config and with find_package.
#include <cstdlib>
#include <string>

#include "support/sandbox.h"

namespace {

class Install : public vexotest::SandboxTest {};

TEST_F(Install, ExampleConsumerBuildsAgainstTheInstalledTreeBothWays)
{
#ifdef VEXO_SANITIZED
    GTEST_SKIP() << "programs built outside the sanitized build cannot load its sanitized library";
#endif
    std::string cmd = std::string("sh " VEXO_SOURCE_DIR "/tests/install/check-install.sh ") + VEXO_BUILD_DIR + " " +
                      VEXO_SOURCE_DIR + " " + VEXO_BUILD_DIR "/install-check > " VEXO_BUILD_DIR
                      "/install-check.log 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << vexotest::read_file(VEXO_BUILD_DIR "/install-check.log");
    std::string log = vexotest::read_file(VEXO_BUILD_DIR "/install-check.log");
    EXPECT_NE(log.find("report=0 denied=0"), std::string::npos) << log;
}

} // namespace
