// SQLite is loaded when a call first needs the database, in a program that
// does not link it (the work is done by tests/db/on_demand/, which names
// each expectation that failed).
#include "support/program.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

class SqliteOnDemandTest : public SandboxTest {
protected:
    ProgramRun run(const char *mode)
    {
        write_settings(3, 10, 1);
        return run_program({.program = VEXOTEST_SQLITE_ON_DEMAND, .args = {mode}});
    }
};

TEST_F(SqliteOnDemandTest, LoadedByTheFirstDatabaseCallOfAProcessAChildOrRacingThreads)
{
    ProgramRun r = run("lazy");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SqliteOnDemandTest, FailedLoadFailsDatabaseCallsAsDocumentedUntilALoadSucceeds)
{
    ProgramRun r = run("missing");
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
} // namespace vexotest
