// Hand edits of the network entries with the sqlite3 shell: the checks give
// the answers of the entries as edited at once (the derived coverage is
// stale until a library write recomputes it), and after the next library
// write they answer from the snapshot again, still right.
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "open_spy.h"
#include "support/sandbox.h"

namespace {

using namespace vexotest;

// The sqlite3 shell on the database, as an administrator runs it.
void shell(const std::string &sql)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execlp("sqlite3", "sqlite3", VEXO_DB_PATH, sql.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql;
}

void add_networks(std::initializer_list<const char *> networks, int deny)
{
    VLIBCSzList *list = VLIBCSzListAlloc(2);
    for (const char *n : networks)
        VLIBCSzListPush(&list, n);
    EXPECT_EQ(VEXOAutoBlockNetListAdd(list, 0, deny), 0);
    VLIBCSzListFree(list);
}

void add_address(const char *address)
{
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&list, address);
    EXPECT_EQ(VEXOAutoBlockIPListAdd(list, 0, 1, 1), 0);
    VLIBCSzListFree(list);
}

constexpr const char *kInside = "198.51.100.7";  // in the deny /24
constexpr const char *kAllowed = "198.51.100.200"; // in the allow /25 inside it
constexpr const char *kOther = "203.0.113.5";

// {denied, allowed} of each of the three addresses.
std::vector<int> answers()
{
    std::vector<int> out;
    for (const char *a : {kInside, kAllowed, kOther}) {
        out.push_back(VEXOAutoBlockCheckDenied(a));
        out.push_back(VEXOAutoBlockInWhiteList(a));
    }
    return out;
}

class HandEditTest : public SandboxTest {};

TEST_F(HandEditTest, ChecksFollowTheEntriesAsTheShellLeftThem)
{
    // 203.0.113.0/24 in IPv6 space: its first and last address.
    const std::string other = "x'00000000000000000000ffffcb007100', x'00000000000000000000ffffcb0071ff'";
    static const struct {
        std::string sql;
        std::vector<int> after;
    } cases[] = {
        {"UPDATE AutoBlockNet SET Deny = 0 WHERE Prefix = 120", {0, 1, 0, 1, 0, 0}},
        {"DELETE FROM AutoBlockNet WHERE Prefix = 121", {1, 0, 1, 0, 0, 0}},
        {"UPDATE AutoBlockNet SET ExpireTime = 1 WHERE Prefix = 120", {0, 0, 0, 1, 0, 0}},
        {"INSERT INTO AutoBlockNet VALUES(" + other + ", 120, 1, 0, 1)", {1, 0, 0, 1, 1, 0}},
        {"DELETE FROM AutoBlockNet", {0, 0, 0, 0, 0, 0}},
        {"UPDATE AutoBlockNetSpan SET DenyExpire = NULL", {1, 0, 0, 1, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        reset_sandbox();
        write_settings(3, 10, 1);
        add_networks({"198.51.100.0/24"}, 1);
        add_networks({"198.51.100.128/25"}, 0);
        ASSERT_EQ(answers(), (std::vector<int>{1, 0, 0, 1, 0, 0}));
        shell(c.sql);
        EXPECT_EQ(answers(), c.after);
        // Any write of the library recomputes the coverage; the snapshot
        // then holds it again.
        add_address("192.0.2.1");
        openspy::reset();
        EXPECT_EQ(answers(), c.after);
        EXPECT_EQ(openspy::database_opens(), 0);
    }
}

} // namespace
