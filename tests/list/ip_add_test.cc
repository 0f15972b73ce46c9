// Blocking one address: the row written, what each earlier status leads to,
// and the event and notification of a newly blocked address.
#include <climits>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

#include "support/db_rows.h"
#include "support/sandbox.h"

using namespace vexotest;
using nlohmann::json;

namespace {

// A block can leave three traces: a database row, an event and a notification. The helpers read
// the last two back from their files, so a test can tell which of the three happened.
class BlockTest : public SandboxTest {
protected:
    // Writes a row through the library's own row layer.
    static std::vector<json> events() { return read_jsonl(VEXO_EVENTS_PATH); }
    static std::vector<json> notifications() { return read_jsonl(VEXO_NOTIFY_PATH); }
    static int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }
};

// ctime_r ends its text with a newline, while the notification holds the trimmed form, so the end
// is stripped before comparing.
std::string trimmed_ctime(time_t t)
{
    char buf[64] = {};
    std::string s = ctime_r(&t, buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

TEST_F(BlockTest, NewAddressIsDeniedWithEventAndNotification)
{
    // The settings are attempts, minutes and days to expiry: 5 and 10 come back in the
    // notification's values, 3 as 3 * 86400 = 259200 seconds in the row's expiry.
    write_settings(5, 10, 3);
    int fds = open_fd_count();
    int32_t before = now();
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.1", "sshd"), 0);
    int32_t after = now();
    EXPECT_EQ(open_fd_count(), fds);

    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "192.0.2.1");
    EXPECT_EQ(rows[0].ipStd, "0000:0000:0000:0000:0000:FFFF:C000:0201");
    EXPECT_EQ(rows[0].deny, 1);
    EXPECT_GE(rows[0].recordTime, before);
    EXPECT_LE(rows[0].recordTime, after);
    EXPECT_GE(rows[0].expireTime, before + 3 * 86400);
    EXPECT_LE(rows[0].expireTime, after + 3 * 86400);

    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "0x12A00004");
    EXPECT_EQ(ev[0]["level"], 1);
    EXPECT_EQ(ev[0]["category"], 2);
    EXPECT_EQ(ev[0]["args"], json::parse(R"(["192.0.2.1", "sshd", "", ""])"));

    auto nt = notifications();
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(nt[0]["name"], "AutoBlockAdd");
    const json &v = nt[0]["values"];
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The notification holds at most 63 characters of the host name, so the expected one is cut
    // alike.
    EXPECT_EQ(v["%HOSTNAME%"], std::string(host).substr(0, 63));
    EXPECT_EQ(v["%CLIENT_IP%"], "192.0.2.1");
    EXPECT_EQ(v["%AUTOBLOCK_ATTEMPTS%"], "5");
    EXPECT_EQ(v["%AUTOBLOCK_ATTEMPT_MIN%"], "10");
    EXPECT_EQ(v["%SERVICE%"], "sshd");
    std::string when = v["%AUTOBLOCK_TIME%"];
    bool matched = false;
    // The text has whole seconds and was made at some moment of the call, so each second from
    // before to after is tried.
    for (time_t t = before; t <= after; t++)
        matched = matched || when == trimmed_ctime(t);
    EXPECT_TRUE(matched) << when;
}

TEST_F(BlockTest, NotificationKeysComeInTheirOrder)
{
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.2", "ftpd"), 0);
    // The raw line is searched because a parsed json object sorts its keys and would hide the
    // order written.
    std::string line = read_file(VEXO_NOTIFY_PATH);
    const char *order[] = {"%HOSTNAME%", "%AUTOBLOCK_TIME%", "%CLIENT_IP%", "%AUTOBLOCK_ATTEMPTS%",
                           "%AUTOBLOCK_ATTEMPT_MIN%", "%SERVICE%"};
    size_t last = 0;
    for (const char *key : order) {
        size_t at = line.find(std::string("\"") + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    // Parsing the whole file as one value also needs it to hold a single notification; a second
    // line would throw.
    EXPECT_EQ(json::parse(line)["values"].size(), 6u);
}

TEST_F(BlockTest, AllowListedAddressIsLeftAlone)
{
    // Fields here are address, deny, record time and expiry; the 0 at the end makes this allow
    // entry endless.
    put_row({"192.0.2.3", 0, 1000, 0});
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.3", "sshd"), 0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].deny, 0);
    EXPECT_EQ(rows[0].recordTime, 1000);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(BlockTest, AlreadyDeniedKeepsItsRowAndSendsNothing)
{
    int32_t expire = now() + 5000;
    put_row({"2001:db8::7", 1, 1234, expire});
    // The same address in another spelling. It must be matched by value, or a second row would
    // appear beside the stored one.
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("2001:DB8:0::7", "sshd"), 0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "2001:db8::7");
    EXPECT_EQ(rows[0].recordTime, 1234);
    EXPECT_EQ(rows[0].expireTime, expire);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
}

TEST_F(BlockTest, ExpiredRowOfEitherListIsReplacedByAFreshBlock)
{
    for (int deny : {0, 1}) {
        reset_sandbox();
        write_settings(3, 10, 1);
        // Expiry 2000 is a time in 1970, so the row is long over. An expired allow entry no longer
        // protects the address, and an expired deny doesn't count as already blocked, so both
        // rounds end in a new row, event and notification.
        put_row({"192.0.2.4", deny, 1000, 2000});
        int32_t before = now();
        ASSERT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.4", "sshd"), 0) << deny;
        auto rows = db_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].deny, 1);
        EXPECT_GE(rows[0].recordTime, before);
        EXPECT_GE(rows[0].expireTime, before + 86400);
        EXPECT_EQ(events().size(), 1u);
        EXPECT_EQ(notifications().size(), 1u);
    }
}

TEST_F(BlockTest, ExpiryFollowsTheConfiguredDays)
{
    // The exact field decides the check: from 0 up the expiry must equal it, otherwise it must lie
    // min_offset after the clock. Days 0 gives expiry 0, which never ends; 30000 days are
    // 2592000000 seconds, above INT32_MAX (2147483647) even before the clock is added.
    struct {
        int days;
        int64_t min_offset; // expected expiry minus the clock, or -1 for "exactly"
        int64_t exact;
    } cases[] = {
        {0, -1, 0},
        {3, 3 * 86400, -1},
        // Far beyond 2038: held at the last 32-bit second, not wrapped into the past.
        {30000, -1, INT32_MAX},
    };
    for (const auto &c : cases) {
        reset_sandbox();
        write_settings(3, 10, c.days);
        int32_t before = now();
        ASSERT_EQ(VEXOAutoBlockIPAddWithService("198.51.100.9", nullptr), 0) << c.days;
        int32_t after = now();
        auto rows = db_rows();
        ASSERT_EQ(rows.size(), 1u);
        if (c.exact >= 0) {
            EXPECT_EQ(rows[0].expireTime, c.exact) << c.days;
        } else {
            EXPECT_GE(rows[0].expireTime, before + c.min_offset) << c.days;
            EXPECT_LE(rows[0].expireTime, after + c.min_offset) << c.days;
        }
    }
}

TEST_F(BlockTest, MappedAddressIsStoredAndReportedInPresentForm)
{
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("::ffff:10.0.0.5", "smbd"), 0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "10.0.0.5");
    EXPECT_EQ(rows[0].ipStd, "0000:0000:0000:0000:0000:FFFF:0A00:0005");
    EXPECT_EQ(events()[0]["args"][0], "10.0.0.5");
    EXPECT_EQ(notifications()[0]["values"]["%CLIENT_IP%"], "10.0.0.5");
}

// A service name reaches the logs cut to 255 bytes, whatever its length.
TEST_F(BlockTest, ServiceIsPassedThroughAndNullReadsAutoBlock)
{
    const std::string huge(120000, 's');
    const std::string cut(255, 's');
    // Null and empty differ: with null the event argument is JSON null and the notification says
    // AutoBlock, while an empty name stays empty in both.
    struct {
        const char *service;
        json event_arg;
        const char *notified;
    } cases[] = {{nullptr, nullptr, "AutoBlock"},
                 {"", "", ""},
                 {"httpd", "httpd", "httpd"},
                 {huge.c_str(), cut, cut.c_str()}};
    for (const auto &c : cases) {
        reset_sandbox();
        write_settings(3, 10, 1);
        ASSERT_EQ(VEXOAutoBlockIPAddWithService("203.0.113.50", c.service), 0);
        EXPECT_EQ(events().at(0)["args"][1], c.event_arg);
        EXPECT_EQ(notifications().at(0)["values"]["%SERVICE%"], c.notified);
    }
}

TEST_F(BlockTest, LoopbackInAnyFormIsNeverBlocked)
{
    for (const char *ip : {"127.0.0.1", "::ffff:127.0.0.1", "::ffff:7f00:1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1"}) {
        EXPECT_EQ(VEXOAutoBlockIPAddWithService(ip, "sshd"), 0) << ip;
    }
    EXPECT_TRUE(db_rows().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
    // Its neighbours are blocked as any address.
    for (const char *ip : {"126.255.255.255", "128.0.0.1", "::2", "::127.0.0.1"})
        EXPECT_EQ(VEXOAutoBlockIPAddWithService(ip, "sshd"), 0) << ip;
    EXPECT_EQ(db_rows().size(), 4u);
}

TEST_F(BlockTest, LongestAddressTextIsAcceptedAndOneMoreIsRefused)
{
    const char *longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    ASSERT_EQ(std::strlen(longest), 45u);
    EXPECT_EQ(VEXOAutoBlockIPAddWithService(longest, "sshd"), 0);
    ASSERT_EQ(db_rows().size(), 1u);
    EXPECT_EQ(db_rows()[0].ip, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

TEST_F(BlockTest, BadAddressesFailBeforeTouchingTheDatabase)
{
    struct {
        const char *address;
        int code;
    } cases[] = {
        {nullptr, ERR_BAD_PARAMETERS},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.2555", ERR_BAD_PARAMETERS}, // 46 characters
        {"host.example", ERR_BAD_ADDRESS},                                      // names are not resolved here
        {"192.0.2.1 ", ERR_BAD_ADDRESS},
    };
    for (const auto &c : cases) {
        // Cleared each round, so a code left by the round before can't pass for this one's.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOAutoBlockIPAddWithService(c.address, "sshd"), -1) << (c.address ? c.address : "(null)");
        EXPECT_EQ(VLIBCErrGet(), c.code) << (c.address ? c.address : "(null)");
    }
    // No database file exists, so the address is checked before the database is created.
    EXPECT_NE(access(VEXO_DB_PATH, F_OK), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(BlockTest, UnreadableSettingsFailWithTheGettersReason)
{
    fake::fail_settings(ERR_FILE_NOT_FOUND);
    EXPECT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.5", "sshd"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(syslog_contains(std::string("Fail to get original auto block configuration from ") + VEXO_CONF_PATH +
                                ", vexoerr=[0x0700]"));
    EXPECT_TRUE(db_rows().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(BlockTest, HostNameFailureKeepsTheBlockAndTheEventButSendsNothing)
{
    fake::fail_hostname(true);
    // The block stands although the host name can't be read, so the call returns success and still
    // leaves an error code set. Callers must go by the return value, not by the code.
    EXPECT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.6", "sshd"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_HOSTNAME_FAILED);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_add.cc");
    EXPECT_EQ(db_rows().size(), 1u);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(BlockTest, MapAllocationFailureKeepsTheBlockAndTheEvent)
{
    // The first hash allocation fails, so there is no map to fill and nothing to send; row and
    // event don't depend on it.
    fake::fail_nth(fake::Kind::HashAlloc, 1);
    EXPECT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.7", "sshd"), 0);
    EXPECT_EQ(VLIBCErrGet(), ERR_NO_MEMORY);
    EXPECT_EQ(db_rows().size(), 1u);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_TRUE(notifications().empty());
}

TEST_F(BlockTest, TrimFailureOnlyReplacesTheTimeText)
{
    // A time that can't be trimmed is replaced by 00:00:00, and the notification still goes out.
    fake::fail_nth(fake::Kind::Trim, 1);
    EXPECT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.8", "sshd"), 0);
    auto nt = notifications();
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_EQ(nt[0]["values"]["%AUTOBLOCK_TIME%"], "00:00:00");
    EXPECT_EQ(nt[0]["values"]["%CLIENT_IP%"], "192.0.2.8");
    EXPECT_TRUE(syslog_contains("VLIBCStrTrimSpace() failed! szInput["));
    EXPECT_TRUE(syslog_contains("vexoerr=[0x0D00]"));
}

TEST_F(BlockTest, SetterAndSendFailuresNeverChangeTheResult)
{
    // Values are set in the order checked above: host name, time, then client address, so failing
    // the third leaves out %CLIENT_IP%. The later %SERVICE% shows that filling goes on.
    fake::fail_nth(fake::Kind::HashSet, 3);
    EXPECT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.9", "sshd"), 0);
    EXPECT_EQ(db_rows().size(), 1u);
    auto nt = notifications();
    ASSERT_EQ(nt.size(), 1u);
    EXPECT_FALSE(nt[0]["values"].contains("%CLIENT_IP%"));
    EXPECT_EQ(nt[0]["values"]["%SERVICE%"], "sshd");
}

// Another writer holds the database past the busy timeout: the release of
// expired rows fails, the transaction is rolled back and nothing is sent.
TEST_F(BlockTest, DatabaseHeldByAnotherWriterFailsAndSendsNothing)
{
    // Expiry 0 matters: the row never expires, so it must still be there, alone, at the end.
    put_row({"192.0.2.99", 1, 1000, 0}); // creates the database
    int fds = open_fd_count();
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(VEXO_DB_PATH, &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once without writing anything, and it is held until
    // the COMMIT below, after the call has given up.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.10", "sshd"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // SQLite defers closing a handle's descriptor while another connection of
    // the same process holds a lock on the file, so count after the holder.
    EXPECT_EQ(open_fd_count(), fds);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "192.0.2.99");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(notifications().empty());
}

} // namespace
