// Descriptor leaks into children: the library lives inside other people's
// daemons, which fork and exec. A child exec'd after any call, while a walk
// holds a record file, or while a call holds the database or the attempt
// file, must hold none of their descriptors.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver.h"

namespace {

constexpr const char *kCounted = "198.51.100.7";
const int32_t kNow = static_cast<int32_t>(std::time(nullptr));

// The descriptors of an exec'd child, as "ls -l /proc/self/fd" lists them.
std::string exec_child_fds()
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1); // dup2 clears close-on-exec on the copy
        ::execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string listing;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            listing.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return listing;
}

// Any descriptor of a sandbox file the library opens, in the child.
void expect_child_holds_none(const char *when)
{
    std::string listing = exec_child_fds();
    SCOPED_TRACE(when);
    ASSERT_NE(listing.find("->"), std::string::npos) << "no listing: " << listing;
    for (const char *path : {VEXO_ATTEMPT_PATH, VEXO_DB_PATH, VEXO_LEGACY_DENY_PATH, VEXO_CONF_PATH})
        EXPECT_EQ(listing.find(path), std::string::npos) << "child inherited " << path << ":\n" << listing;
    EXPECT_EQ(listing.find(vexotest::path("/tmp/records")), std::string::npos) << listing;
}

class FdLeaks : public vexotest::SandboxTest {
protected:
    void SetUp() override
    {
        vexotest::SandboxTest::SetUp();
        sqlite3 *db = nullptr;
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        VEXOAutoBlockDBClose(db);
        vexotest::write_records(VEXO_ATTEMPT_PATH,
                                {vexotest::entry(kNow - 60, kCounted), vexotest::entry(kNow - 30, kCounted)});
    }
};

TEST_F(FdLeaks, ChildExecdAfterEachKindOfCallHoldsNothing)
{
    struct {
        const char *what;
        std::function<void()> call;
    } calls[] = {
        {"failed login that blocks", [] { VEXOAutoBlockFailLoginSetWithService(kCounted, "ssh"); }},
        {"reset", [] { VEXOAutoBlockFailLoginReset("192.0.2.7"); }},
        {"block", [] { VEXOAutoBlockIPAddWithService("203.0.113.5", "ftp"); }},
        {"decisions", [] {
             VEXOAutoBlockCheckDenied("203.0.113.5");
             VEXOAutoBlockInWhiteList("203.0.113.5");
             VEXOAutoBlockIsEnabled();
         }},
        {"list query", [] {
             AutoBlockIPInfo *list = nullptr;
             int32_t count, total;
             VEXOAutoBlockIPListGet(1, 0, 5, nullptr, 0, 0, &list, &count, &total);
             VEXOAutoBlockIPInfoFree(list);
         }},
        {"record interface", [] {
             AutoBlockEntry **array = nullptr;
             int32_t count, total;
             VEXOAutoBlockIPGet(VEXO_ATTEMPT_PATH, 0, 5, nullptr, &array, &count, &total);
             VEXOAutoBlockFree(array, 5);
         }},
        {"bulk delete", [] {
             VLIBCSzList *l = VLIBCSzListAlloc(1);
             VLIBCSzListPush(&l, "203.0.113.5");
             VEXOAutoBlockIPListDel(l);
             VLIBCSzListFree(l);
         }},
        {"migration", [] {
             vexotest::write_records(VEXO_LEGACY_DENY_PATH, {vexotest::entry(kNow - 5, "198.51.100.20")});
             sqlite3 *db = nullptr;
             VEXOAutoBlockDBOpen(&db);
             VEXOAutoBlockDBClose(db);
         }},
    };
    for (const auto &c : calls) {
        faults::expect_clean(c.call);
        expect_child_holds_none(c.what);
    }
}

// While the walk holds the record file locked and the test holds a database
// handle of the library's, a child exec'd from the callback gets neither.
int exec_from_callback(int, AutoBlockEntry *, void *arg)
{
    ++*static_cast<int *>(arg);
    expect_child_holds_none("inside a walker callback");
    return AUTOBLOCK_MMAP_CB_STOP;
}

TEST_F(FdLeaks, ChildExecdFromAWalkerCallbackHoldsNoRecordFileOrDatabase)
{
    vexotest::write_records(vexotest::path("/tmp/records"), {vexotest::entry(kNow, "192.0.2.9")});
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    int calls = 0;
    for (const std::string &path : {std::string(VEXO_ATTEMPT_PATH), vexotest::path("/tmp/records")}) {
        AutoBlockMmapParam p{};
        p.prot = PROT_READ | PROT_WRITE;
        p.mapFlags = MAP_SHARED;
        p.action = AUTOBLOCK_MMAP_CALLBACK;
        p.lockOperation = LOCK_EX | LOCK_NB;
        p.openFlags = O_RDWR | O_NOFOLLOW;
        p.fileSize = 44;
        p.now = kNow;
        p.path = path.c_str();
        p.callback = exec_from_callback;
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &calls), 1);
    }
    EXPECT_EQ(calls, 2);
    VEXOAutoBlockDBClose(db);
}

// The settings are read while the counting holds the attempt file locked,
// while the block holds the database, and while the migration holds both
// the database and its transaction.
TEST_F(FdLeaks, ChildExecdWhileACallHoldsItsFilesHoldsNone)
{
    int hooks = 0;
    vexotest::fake::on_call(vexotest::fake::Kind::Settings, [&] {
        hooks++;
        expect_child_holds_none("during a settings read");
    });
    VEXOAutoBlockFailLoginSetWithService(kCounted, "ssh"); // counts, resets and blocks
    VEXOAutoBlockIPAddWithService("203.0.113.5", "ftp");
    vexotest::write_records(VEXO_LEGACY_DENY_PATH, {vexotest::entry(kNow - 5, "198.51.100.20")});
    sqlite3 *db = nullptr;
    EXPECT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    VEXOAutoBlockDBClose(db);
    vexotest::fake::on_call(vexotest::fake::Kind::Settings, nullptr);
    EXPECT_GE(hooks, 4);
    EXPECT_TRUE(faults::row(kCounted).has_value());
    EXPECT_TRUE(faults::row("198.51.100.20").has_value());
}

} // namespace
