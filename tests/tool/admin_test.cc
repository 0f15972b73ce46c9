// The administration commands of the tool, run as root against the sandbox:
// what each one changes or shows, its reports of rejected addresses, its exit
// statuses, its JSON read back, and its refusal for every user but root.
#include <ctime>
#include <filesystem>
#include <sys/file.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/db_rows.h"
#include "support/lock_holder.h"
#include "support/program.h"
#include "support/sandbox.h"
#include "tool_run.h"

namespace {

using namespace vexotest;
using namespace tooltest;
using nlohmann::json;

// Drives the administration commands as separate processes in the sandbox and compares exit
// status, stdout, stderr and parsed JSON with what the test set up. State is prepared by writing
// rows, attempt records or settings directly, then a command runs, and the rows, the attempt file
// or the event file are read back to see what it really changed. Times are either fixed values
// shown in a fixed zone, or taken from the clock and checked as a range or through the formatting
// helpers. The statuses tell failures apart: 1 for a rejected operand or a settings fault, 2 for a
// command that could not do its work, 64 for a malformed command line and 77 for a user who is not
// root.
int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// The list is handed on as a pointer, so it must live until the run has ended; a temporary in the
// call does.
ProgramRun tool_with_env(const Args &args, const std::vector<std::string> &env) { return tool(args, &env); }

// Formats a time as the tool's text output does, in the zone of this process. It therefore agrees
// with the tool only where both run in the same zone; the tests with a fixed TZ for the tool spell
// their times out instead.
std::string local(int32_t t)
{
    // localtime_r() takes a pointer to time_t, which may be wider than 32 bits, so the value is
    // copied first and its address is not passed directly.
    time_t when = t;
    struct tm tm {};
    char text[32];
    localtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return text;
}

// The UTC form used in the JSON. The Z is a plain letter in the format, right because gmtime_r()
// ignores the local zone.
std::string iso(int32_t t)
{
    time_t when = t;
    struct tm tm {};
    char text[32];
    gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Fixed times shown in a fixed zone, three hours east of UTC: the times the
// tool prints are then known to the letter.
constexpr int32_t kRecorded = 1766400000; // 2025-12-22 10:40:00 UTC
// Close to the end of the 32-bit range (2147483647) but still inside it, so that an entry with
// this expiry stays live for years of test runs.
constexpr int32_t kExpires = 2082758400;  // 2036-01-01 00:00:00 UTC
// In a POSIX TZ value the sign is turned round: -3 means three hours ahead of UTC, so 10:40 UTC is
// shown as 13:40 VXT.
const std::vector<std::string> kZone = {"TZ=VXT-3"};
ProgramRun tool_in_zone(const Args &args) { return tool(args, &kZone); }

class AdminTest : public SandboxTest {
protected:
    // Returns a pointer into the caller's vector, good only as long as that vector lives. A
    // missing address gives nullptr, which is also how a test shows that nothing was added.
    static const DbRow *row(const std::vector<DbRow> &rows, const std::string &ip)
    {
        for (const auto &r : rows)
            if (r.ip == ip)
                return &r;
        return nullptr;
    }
    // The false turns off the parser's exceptions: broken JSON comes back as a discarded value,
    // and the test fails with the tool's output in the message.
    static json parsed(const ProgramRun &r)
    {
        json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out;
        return doc;
    }
    // Keeps the order of the entries, so that a comparison with the result checks sorting and
    // paging as well as the content.
    static std::vector<std::string> addresses(const json &doc)
    {
        std::vector<std::string> out;
        for (const auto &e : doc["entries"])
            out.push_back(e["address"]);
        return out;
    }
};

TEST_F(AdminTest, AddPutsEveryNumericAddressOnTheListAndNamesEachRejectedOne)
{
    ProgramRun r = tool({"add", "--deny", "10.0.0.5", "::ffff:10.0.0.6", "bogus", "2001:DB8::1", "localhost", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("add: 'bogus': no numeric IPv4 or IPv6 address\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("add: 'localhost': no numeric"), std::string::npos) << r.err; // names are not resolved
    EXPECT_NE(r.err.find("add: '': no numeric"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "10.0.0.5: added to the deny list, expires never\n"
                     "10.0.0.6: added to the deny list, expires never\n"
                     "2001:db8::1: added to the deny list, expires never\n");
    auto rows = db_rows();
    // Stops here if the count is wrong; three rows also mean that none was made for the rejected
    // operands.
    ASSERT_EQ(rows.size(), 3u);
    for (const char *ip : {"10.0.0.5", "10.0.0.6", "2001:db8::1"}) {
        const DbRow *found = row(rows, ip);
        ASSERT_NE(found, nullptr) << ip;
        EXPECT_EQ(found->deny, 1);
        EXPECT_EQ(found->expireTime, 0); // without --days: never
    }

    // All good: status 0. An address added to the other list leaves the first.
    r = tool({"add", "--allow", "10.0.0.5", "10.0.0.6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "10.0.0.5: moved to the allow list, expires never\n"
                     "10.0.0.6: moved to the allow list, expires never\n");
    // On the list it is already on, the entry is "replaced" and not "moved".
    r = tool({"add", "--allow", "10.0.0.5"});
    EXPECT_EQ(r.out, "10.0.0.5: replaced on the allow list, expires never\n");
    EXPECT_EQ(row(db_rows(), "10.0.0.5")->deny, 0);
}

TEST_F(AdminTest, DaysSetTheExpiryThatManyDaysAheadAndZeroMeansNever)
{
    // Taken before the run, so that the tool's own clock reading lies between this one and the
    // now() in the upper bound. Two days are 172800 seconds, and the stored expiry must fall
    // between the two sums.
    int32_t before = now();
    ASSERT_EQ(tool({"add", "--deny", "--days", "2", "10.0.0.5"}).status, 0);
    ASSERT_EQ(tool({"add", "--allow", "--days=0", "10.0.0.6"}).status, 0);
    auto rows = db_rows();
    EXPECT_GE(row(rows, "10.0.0.5")->expireTime, before + 2 * 86400);
    EXPECT_LE(row(rows, "10.0.0.5")->expireTime, now() + 2 * 86400);
    EXPECT_EQ(row(rows, "10.0.0.6")->expireTime, 0);
    // A time that does not fit the 32-bit field is refused, nothing added.
    ProgramRun r = tool({"add", "--deny", "--days", "24855", "10.0.0.7"});
    // 24855 days are 2147472000 seconds, which still fit a signed 32-bit field by themselves;
    // added to the present time they do not. The check therefore has to be made on the sum, and
    // the failure counts as a usage error.
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("reaches past 2038"), std::string::npos) << r.err;
    EXPECT_EQ(row(db_rows(), "10.0.0.7"), nullptr);
}

TEST_F(AdminTest, DelRemovesTheRowsAndClearsTheirAttempts)
{
    put_row({"10.0.0.5", 1, now(), 0});
    put_row({"10.0.0.6", 0, now(), 0});
    put_row({"10.0.0.7", 1, now(), 0});
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5"), entry(now() - 5, "10.0.0.7")});
    ProgramRun r = tool({"del", "10.0.0.5", "::ffff:10.0.0.6", "10.0.0.99", "nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("del: 'nothing': no numeric IPv4 or IPv6 address\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("10.0.0.99"), std::string::npos) << r.err; // no row is no failure
    // Each line names the list the row was on, since the command did not say which. An address
    // without a row still has its attempts cleared, and the report says so.
    EXPECT_EQ(r.out, "10.0.0.5: deleted from the deny list, failed attempts cleared\n"
                     "10.0.0.6: deleted from the allow list, failed attempts cleared\n"
                     "10.0.0.99: was not listed, failed attempts cleared\n");
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "10.0.0.7");
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(tool({"del", "10.0.0.7"}).status, 0);
    EXPECT_TRUE(db_rows().empty());
}

TEST_F(AdminTest, StatusShowsTheListAndLocalTimesWithNeverForNoExpiry)
{
    // The expiry 0 in the row stands for an entry without end and must be shown as "never", not as
    // a date in 1970.
    put_row({"10.0.0.5", 1, kRecorded, 0});
    put_row({"2001:db8::1", 0, kRecorded, kExpires});
    ProgramRun r = tool_in_zone({"status", "10.0.0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Closes the answer for listed and unlisted addresses alike, so it is kept in one place. The 3
    // and the 10 are the limits from the settings.
    const std::string attempts = "attempts  0 live failed attempts, a block at 3 within 10 minutes\n";
    EXPECT_EQ(r.out, "address   10.0.0.5\nstatus    deny\nrecorded  2025-12-22 13:40:00 VXT\n"
                     "expires   never\norigin    unrecorded\n" + attempts);
    // The zero group and the capitals are another spelling of the stored address; the answer shows
    // the stored form. Midnight UTC becomes 03:00 in the zone three hours ahead.
    r = tool_in_zone({"status", "2001:DB8:0::1"});
    EXPECT_EQ(r.out, "address   2001:db8::1\nstatus    allow\nrecorded  2025-12-22 13:40:00 VXT\n"
                     "expires   2036-01-01 03:00:00 VXT\norigin    unrecorded\n" + attempts);
    // Being on no list is a valid answer: the status is 0, the times are dashes, and there is no
    // origin line.
    r = tool({"status", "10.0.0.8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "address   10.0.0.8\nstatus    none\nrecorded  -\nexpires   -\n" + attempts);
    // 300 does not fit an octet, so this is a rejected operand, with nothing on stdout that a
    // script could take for an answer.
    r = tool({"status", "10.0.0.300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("status: '10.0.0.300': no numeric IPv4 or IPv6 address"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(AdminTest, ListPrintsAlignedColumnsInLocalTime)
{
    put_row({"10.0.0.5", 1, kRecorded, kExpires});
    put_row({"2001:db8::abcd", 1, kRecorded + 60, 0});
    put_row({"10.0.0.6", 0, kRecorded, 0});
    ProgramRun r = tool_in_zone({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The width of a column follows its longest cell: 2001:db8::abcd has 14 characters, and two
    // spaces separate the columns, so RECORDED starts after 16. In the allow list below, the
    // longest address has 8 characters and the same column starts after 10.
    EXPECT_EQ(r.out, "ADDRESS         RECORDED                 EXPIRES                  ORIGIN\n"
                     "10.0.0.5        2025-12-22 13:40:00 VXT  2036-01-01 03:00:00 VXT  unrecorded\n"
                     "2001:db8::abcd  2025-12-22 13:41:00 VXT  never                    unrecorded\n"
                     "2 of 2 entries of the deny list\n");
    r = tool_in_zone({"list", "--allow"});
    EXPECT_EQ(r.out, "ADDRESS   RECORDED                 EXPIRES  ORIGIN\n"
                     "10.0.0.6  2025-12-22 13:40:00 VXT  never    unrecorded\n"
                     "1 of 1 entry of the allow list\n");
    // With no match the header is left out as well and just the count line remains.
    r = tool({"list", "--match", "192.168."});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 of 0 entries of the deny list\n");
}

TEST_F(AdminTest, ListFiltersOrdersAndPagesAsAsked)
{
    // Recording times lie in the past and expiries in the future, so no row has lapsed. The added
    // seconds differ from row to row, which gives each order exactly one right sequence.
    int32_t t = now() - 7200, e = now() + 3600;
    put_row({"10.0.0.10", 1, t + 30, e + 500});
    put_row({"10.0.0.9", 1, t + 10, 0});
    put_row({"10.0.1.1", 1, t + 20, e + 100});
    put_row({"2001:db8::1", 1, t, e + 300});
    put_row({"10.0.0.50", 0, t, 0});
    using Addrs = std::vector<std::string>;
    static const struct {
        Args args;
        Addrs addresses;
        // Counted after the filter but before paging: with --offset 1 and --limit 2 the page holds
        // 2 addresses and the total is still 4.
        int total;
    } cases[] = {
        {{}, {"10.0.0.9", "10.0.0.10", "10.0.1.1", "2001:db8::1"}, 4}, // by value, not by text
        {{"--desc"}, {"2001:db8::1", "10.0.1.1", "10.0.0.10", "10.0.0.9"}, 4},
        {{"--order", "recorded"}, {"2001:db8::1", "10.0.0.9", "10.0.1.1", "10.0.0.10"}, 4},
        {{"--order=expires"}, {"10.0.1.1", "2001:db8::1", "10.0.0.10", "10.0.0.9"}, 4}, // never last
        {{"--order", "expires", "--desc"}, {"10.0.0.9", "10.0.0.10", "2001:db8::1", "10.0.1.1"}, 4},
        {{"--match", "10.0.0."}, {"10.0.0.9", "10.0.0.10"}, 2},
        {{"--offset", "1", "--limit", "2"}, {"10.0.0.10", "10.0.1.1"}, 4},
        {{"--limit", "0"}, {}, 4},
        {{"--offset", "9"}, {}, 4},
        {{"--limit", "2147483647"}, {"10.0.0.9", "10.0.0.10", "10.0.1.1", "2001:db8::1"}, 4},
        {{"--allow", "--match", "50"}, {"10.0.0.50"}, 1},
    };
    for (const auto &c : cases) {
        // The JSON form is used because its order and counts can be compared without regard to
        // column widths.
        Args args{"list", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = tool(args);
        ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        json doc = parsed(r);
        EXPECT_EQ(addresses(doc), c.addresses) << testing::PrintToString(args);
        EXPECT_EQ(doc["total"], c.total) << testing::PrintToString(args);
        // The count is the size of the page, so it is 0 for --limit 0 and for an offset past the
        // end.
        EXPECT_EQ(doc["count"], c.addresses.size());
    }
}

TEST_F(AdminTest, JsonCarriesEpochAndIsoTimesAndNullForNever)
{
    const int32_t t = kRecorded;
    // Two rows that differ in their expiry: one has a date, the other the 0 that must become null.
    put_row({"10.0.0.5", 1, t, kExpires});
    put_row({"10.0.0.6", 1, t, 0});
    ProgramRun r = tool({"list", "--json", "--offset", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = parsed(r);
    EXPECT_EQ(doc["list"], "deny");
    EXPECT_EQ(doc["offset"], 0);
    ASSERT_EQ(doc["entries"].size(), 2u);
    const json &a = doc["entries"][0];
    EXPECT_EQ(a["address"], "10.0.0.5");
    // The epoch number and the ISO text describe the same moment, and the ISO text is in UTC
    // whatever zone the tool runs in.
    EXPECT_EQ(a["recorded"], t);
    EXPECT_EQ(a["recorded_iso"], "2025-12-22T10:40:00Z");
    EXPECT_EQ(a["expires"], kExpires);
    EXPECT_EQ(a["expires_iso"], "2036-01-01T00:00:00Z");
    const json &b = doc["entries"][1];
    // Both forms are null, so that a reader of the JSON cannot mistake the stored 0 for a moment
    // in 1970.
    EXPECT_TRUE(b["expires"].is_null());
    EXPECT_TRUE(b["expires_iso"].is_null());

    r = tool({"status", "--json", "10.0.0.6"});
    ASSERT_EQ(r.status, 0) << r.err;
    doc = parsed(r);
    EXPECT_EQ(doc["address"], "10.0.0.6");
    EXPECT_EQ(doc["status"], "deny");
    // The code is the library's numeric status, given beside the word.
    EXPECT_EQ(doc["code"], AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(doc["recorded"], t);
    EXPECT_EQ(doc["recorded_iso"], "2025-12-22T10:40:00Z");
    EXPECT_TRUE(doc["expires"].is_null());

    doc = parsed(tool({"status", "10.9.9.9", "--json"}));
    EXPECT_EQ(doc["status"], "none");
    EXPECT_EQ(doc["code"], AUTOBLOCK_STATUS_NONE);
    // Without an entry there is no recording time either; for a listed address, as above, null can
    // appear in the expiry alone.
    EXPECT_TRUE(doc["recorded"].is_null());
    EXPECT_TRUE(doc["expires"].is_null());
}

TEST_F(AdminTest, TextThatIsNoUtf8InTheDatabaseIsReplacedNotFatal)
{
    put_row({"10.0.0.5", 1, now(), 0});
    // Someone wrote the file behind the library's back.
    sqlite3 *db = nullptr;
    // A connection of the test's own is needed to put such bytes in. The cast marks them as text
    // without checking them, and the byte FF occurs in no valid UTF-8.
    ASSERT_EQ(sqlite3_open(VEXO_DB_PATH, &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE AutoBlockIP SET IP = CAST(X'31302EFF302E' AS TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ProgramRun r = tool({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = parsed(r);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The literal is split after
    // it because the 0 that follows would otherwise be read as another digit of the hexadecimal
    // escape.
    EXPECT_EQ(doc["entries"][0]["address"], "10.\xEF\xBF\xBD" "0.");
    r = tool({"list"});
    EXPECT_EQ(r.status, 0);
    // The plain listing shows the byte as a visible escape instead: a backslash, an x and the two
    // digits.
    EXPECT_NE(r.out.find("10.\\xFF0."), std::string::npos) << r.out;
}

TEST_F(AdminTest, ResetClearsTheAttemptsOfEachAddressAndNamesTheRest)
{
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5"), entry(now() - 5, "10.0.0.6"),
                                      entry(now() - 5, "127.0.0.1"), entry(now() - 5, "10.0.0.5")});
    // Unlike add and del, reset also takes host names. The rejected operands stand between good
    // ones, which are still carried out.
    ProgramRun r = tool({"reset", "10.0.0.5", "a b", "10.0.0.5;id", "localhost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("reset: 'a b': no address or host name\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("reset: '10.0.0.5;id': no address or host name\n"), std::string::npos) << r.err;
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{"10.0.0.6"}); // localhost resolved to 127.0.0.1
    // Clearing does not shorten the file: it still holds four records, although attempt_ips()
    // names just the one address left.
    EXPECT_EQ(read_records(VEXO_ATTEMPT_PATH).size(), 4u);
    EXPECT_EQ(tool({"reset", "10.0.0.6"}).status, 0);
    EXPECT_TRUE(attempt_ips().empty());
}

TEST_F(AdminTest, MalformedCommandLinesAreUsageErrors)
{
    // Among them are numbers just past a limit or not wholly numeric: 2147483648 is one more than
    // a signed 32-bit value holds, 24856 days are 2147558400 seconds and too many even before the
    // present time is added, and "1x" and " 1" must not be read as 1. Others leave out a required
    // list or operand, give options that exclude each other, or repeat one.
    static const Args cases[] = {
        {"list", "10.0.0.5"},
        {"list", "--limit", "-1"},
        {"list", "--limit", "1x"},
        {"list", "--offset", "2147483648"},
        {"list", "--offset", " 1"},
        {"list", "--order", "ip"},
        {"list", "--deny", "--allow"},
        {"list", "--json", "--json"},
        {"list", "--json=yes"},
        {"list", "--match"},
        {"list", "-j"},
        {"add", "10.0.0.5"},
        {"add", "--deny"},
        {"add", "--deny", "--days", "-3", "10.0.0.5"},
        {"add", "--deny", "--days", "24856", "10.0.0.5"},
        {"add", "--deny", "--json", "10.0.0.5"},
        {"del"},
        {"del", "--deny", "10.0.0.5"},
        {"del", "--all"},
        {"del", "--all", "--allow", "10.0.0.5"},
        {"status", "10.0.0.5", "10.0.0.6"},
        {"attempts", "10.0.0.5", "10.0.0.6"},
        {"attempts", "--allow"},
        {"check-config", "--json"},
        {"--version", "x"},
        {"help", "list"},
        {"reset"},
        {"reset", "-10.0.0.5"},
        {"--help", "list"},
        {"LIST"},
    };
    for (const auto &args : cases) {
        // Each error must exit with 64, print the usage to stderr and leave stdout empty, so that
        // a script reading the output gets nothing to parse.
        ProgramRun r = tool(args);
        EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: vexoautoblock list"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(VEXO_DB_PATH)); // nothing was run
}

TEST_F(AdminTest, HelpAndVersionPrintToStdoutAndSucceed)
{
    // After "--help" nothing more is read.
    for (const Args &args : {Args{"--help"}, Args{"-h"}, Args{"help"}, Args{"list", "--help"},
                             Args{"add", "--help", "--bogus"}, Args{"attempts", "--help"}}) {
        // Help wins over the rest of the line: "--bogus" after it is no error, although it would
        // be one by itself.
        ProgramRun r = tool(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        // Every command is in it, with a line of its own further down.
        for (const char *command : {"list", "add", "del", "status", "attempts", "reset", "check-config"}) {
            EXPECT_NE(r.out.find(std::string("vexoautoblock ") + command), std::string::npos) << command;
            // The line break and the two spaces find the command's own line further down, not its
            // mention in the usage lines.
            EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
        }
        // The options with leading dashes, which are not administration commands, are part of the
        // same help.
        EXPECT_NE(r.out.find("vexoautoblock --in-white-list ADDRESS\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    for (const char *flag : {"--version", "-V"}) {
        ProgramRun r = tool({flag});
        EXPECT_EQ(r.status, 0);
        // The version is a string macro, joined to the literals beside it at compile time.
        EXPECT_EQ(r.out, "vexoautoblock " VEXOTEST_VERSION "\n");
    }
    // Neither help nor version may create the database.
    EXPECT_FALSE(std::filesystem::exists(VEXO_DB_PATH));
}

TEST_F(AdminTest, OnlyTheRealRootMayRunThem)
{
    SKIP_UNLESS_NOBODY_USABLE();
    // The tool is installed set-user-ID root, so that in the hands of nobody its effective user is
    // root. The refusal must then rest on the real user, which is what this test is about.
    std::filesystem::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH);
    ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
    // The mode is set after the owner, since changing the owner of an executable can clear the
    // set-user-ID bit.
    ASSERT_EQ(::chmod(VEXO_TOOL_PATH, 04755), 0);
    put_row({"10.0.0.5", 1, now(), 0});
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5")});
    // The state before the refused commands, compared at the end with what is left.
    const std::vector<DbRow> rows_before = db_rows();
    const std::string attempts_before = read_file(VEXO_ATTEMPT_PATH);

    // Commands that would read, change or fail to parse, and a request for help: all must get the
    // same refusal, which has to come before the operands are looked at.
    static const Args cases[] = {
        {"list"},           {"list", "--json"},         {"list", "--allow", "--match", "10"},
        {"status", "10.0.0.5"}, {"add", "--allow", "10.0.0.5"}, {"add", "--deny", "10.0.0.7"},
        {"del", "10.0.0.5"}, {"reset", "10.0.0.5"},     {"list", "--help"},
        {"list", "--bogus"}, {"status", "a", "b"},       // refused before the rest is read
        {"status"}, {"attempts"}, {"check-config"}, {"del", "--all", "--deny"},
    };
    for (const auto &args : cases) {
        // One number has to carry the result out of the function run as nobody, so the message and
        // the empty stdout are checked inside it. Exit status 77 without the right message becomes
        // 1077 and cannot pass as a proper refusal.
        int status = run_as_nobody([&] {
            ProgramRun r = run_program({.program = VEXO_TOOL_PATH, .args = args});
            bool said = r.err.find("only root may run them") != std::string::npos && r.out.empty();
            return said ? r.status : 1000 + r.status;
        });
        EXPECT_EQ(status, 77) << testing::PrintToString(args);
    }
    // The delegation options stay open to everyone, and nothing was changed.
    EXPECT_EQ(run_as_nobody([] { return run_program({.program = VEXO_TOOL_PATH, .args = {"--deny", "10.0.0.5"}}).status; }),
              1);
    for (const char *open_to_all : {"--help", "--version"})
        EXPECT_EQ(run_as_nobody([&] { return run_program({.program = VEXO_TOOL_PATH, .args = {open_to_all}}).status; }),
                  0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), rows_before.size());
    EXPECT_EQ(rows[0].ip, "10.0.0.5");
    EXPECT_EQ(rows[0].deny, 1);
    // Compared byte for byte, so that even a reset that kept the file's size would be noticed.
    EXPECT_EQ(read_file(VEXO_ATTEMPT_PATH), attempts_before);
}

TEST_F(AdminTest, StatusAndCheckConfigSayWhetherEnforcementIsOnAndWhyNot)
{
    put_row({"10.0.0.5", 1, now(), 0});
    // The two other keys with good values, so that a case built on them differs in
    // autoblock_attempts alone.
    const std::string full = "autoblock_attempt_minutes=10\nautoblock_expire_days=1\n";
    static const struct {
        std::string settings; // "-": no file
        int enabled;          // -1: either (the platform may take the value or refuse it)
        // Text expected somewhere in the overview on stdout; the overview itself succeeds in every
        // case.
        const char *status_says;
        // Text expected on stderr of check-config, which then exits with 1; nullptr means that it
        // finds no fault and exits with 0. The two views differ: with autoblock_expire_days absent
        // enforcement is on, yet check-config reports the gap.
        const char *check_says;
    } cases[] = {
        {"autoblock_attempts=3\n" + full, 1, "enforcement   on\n", nullptr},
        {"-", 0, "vexoinfo.conf: missing", "vexoinfo.conf: missing"},
        {"autoblock_attempts=abc\n" + full, 0, "autoblock_attempts=abc is no whole number from 0 to 2147483647",
         "autoblock_attempts=abc is no whole number"},
        {"autoblock_attempts=99999999999\n" + full, 0, "autoblock_attempts=99999999999 is no whole number",
         "autoblock_attempts=99999999999 is no whole number"},
        {"autoblock_attempts=-1\n" + full, -1, "autoblock_attempts=-1 is no whole number",
         "autoblock_attempts=-1 is no whole number"},
        {"autoblock_attempts=0\nautoblock_attempt_minutes=0\nautoblock_expire_days=1\n", 0,
         "autoblock_attempts and autoblock_attempt_minutes are both 0", "are both 0"},
        {"# nothing set\n", 0, "autoblock_attempts (absent) and autoblock_attempt_minutes (absent) are both 0",
         "autoblock_attempts is absent"},
        {"autoblock_attempts=0\nautoblock_attempt_minutes=5\nautoblock_expire_days=1\n", 1,
         "warning           autoblock_attempts is 0: failed logins never block", "failed logins never block"},
        {"autoblock_attempts=3\nautoblock_attempt_minutes=10\n", 1, "expire days       0 (absent)",
         "autoblock_expire_days is absent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        if (c.settings == "-")
            std::filesystem::remove(VEXO_CONF_PATH);
        else
            write_settings_text(c.settings);

        // The overview is there to explain the state, so faulty settings do not make it fail;
        // check-config below is the command whose exit status judges them.
        ProgramRun overview = tool({"status"});
        EXPECT_EQ(overview.status, 0) << overview.err;
        EXPECT_TRUE(has(overview.out, c.status_says)) << overview.out;
        json doc = parsed(tool({"status", "--json"}));
        // Must stop the test here, because turning any other JSON type into a bool further down
        // would throw.
        ASSERT_TRUE(doc["enabled"].is_boolean());
        if (c.enabled >= 0) {
            EXPECT_EQ(doc["enabled"], c.enabled == 1);
        }
        // From here on the tool's own answer is the measure. That way the case with enabled -1 is
        // still checked: whatever the platform decides, the commands must agree with each other.
        const bool enabled = doc["enabled"];

        ProgramRun check = tool({"check-config"});
        EXPECT_EQ(check.status, c.check_says == nullptr ? 0 : 1) << check.err;
        if (c.check_says != nullptr) {
            EXPECT_TRUE(has(check.err, c.check_says)) << check.err;
        } else {
            // Reached by the complete settings alone, hence the fixed numbers.
            EXPECT_EQ(check.out, "settings ok: 3 failed attempts within 10 minutes block an address for 1 day\n");
        }

        // A deny entry that is not enforced says so.
        ProgramRun one = tool({"status", "10.0.0.5"});
        // Compares two truth values, so the remark must be there when enforcement is off and
        // absent when it is on.
        EXPECT_EQ(has(one.out, "status    deny (not enforced: "), !enabled) << one.out;
        EXPECT_EQ(parsed(tool({"status", "10.0.0.5", "--json"}))["enabled"], enabled);
    }
}

TEST_F(AdminTest, OverviewCountsTheEntriesAndTheLiveAttempts)
{
    put_row({"10.0.0.5", 1, now(), 0});
    put_row({"10.0.0.6", 1, now(), now() + 3600});
    put_row({"10.0.0.7", 1, now() - 7200, now() - 3600}); // expired: no entry
    put_row({"10.0.0.8", 0, now(), 0});
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.9"), entry(0, ""), entry(now() - 3600, "10.0.0.9"),
                                      entry(now() - 60, "::ffff:10.0.0.9"), entry(now() - 1, "10.0.0.10")});
    ProgramRun r = tool({"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"  deny entries      2\n", "  allow entries     1\n", "  health            ok\n",
                             "  records           5\n", "  live records      3 (2 addresses)\n"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    json doc = parsed(tool({"status", "--json"}));
    EXPECT_EQ(doc["enabled"], true);
    EXPECT_EQ(doc["settings"]["attempts"], 3);
    EXPECT_EQ(doc["database"]["path"], VEXO_DB_PATH);
    // The lapsed deny row is left out here too, so the JSON agrees with the text.
    EXPECT_EQ(doc["database"]["deny_entries"], 2);
    EXPECT_EQ(doc["database"]["allow_entries"], 1);
    EXPECT_EQ(doc["attempt_file"]["path"], VEXO_ATTEMPT_PATH);
    EXPECT_EQ(doc["attempt_file"]["records"], 5);
    EXPECT_EQ(doc["attempt_file"]["live_records"], 3);

    // Nothing there yet: reported, and nothing is created.
    reset_sandbox();
    write_settings(3, 10, 1);
    r = tool({"status"});
    EXPECT_TRUE(has(r.out, "  health            not created yet (no entries)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  records           0 (no file yet)\n")) << r.out;
    // Asking for the status must not create the database as a side effect.
    EXPECT_FALSE(std::filesystem::exists(VEXO_DB_PATH));
}

// Each fault of the database file is named with the path and what to do, by
// the command that failed, by the overview's health line and by
// check-config, which then fail.
TEST_F(AdminTest, DatabaseFailuresNameTheFileTheReasonAndTheRemedy)
{
    // Stays null in the first case, which opens no database; sqlite3_close() does nothing with a
    // null pointer, so the end of the loop can be the same for all cases.
    sqlite3 *holder = nullptr;
    static const struct {
        const char *fault;
        const char *reason;
        const char *remedy;
    } cases[] = {
        {"text", "not a database", "move it aside"},
        {"other table", "table AutoBlockIP is missing", "move it aside"},
        {"held", "locked by another process", "fuser -v"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Every case needs a database path without the file the case before left there.
        reset_sandbox();
        write_settings(3, 10, 1);
        const std::string fault = c.fault;
        // 4096 bytes of x have the size of a database page but not the header SQLite looks for.
        if (fault == "text") {
            write_file(VEXO_DB_PATH, std::string(4096, 'x'), 0600);
        } else {
            ASSERT_EQ(sqlite3_open(VEXO_DB_PATH, &holder), SQLITE_OK);
            // The table is made first and committed by itself. The transaction begun after it is
            // left open, so the write lock stays until the connection is closed. The other
            // statement makes a sound database that lacks the expected table.
            const char *sql = fault == "held" ? "CREATE TABLE AutoBlockIP(IP, RecordTime, ExpireTime, Deny, IPStd);"
                                                "BEGIN IMMEDIATE; INSERT INTO AutoBlockIP VALUES('1.2.3.4',1,0,1,'')"
                                              : "CREATE TABLE Other(x)";
            ASSERT_EQ(sqlite3_exec(holder, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        // The path and the reason appear in the same wording in all three commands; just the text
        // before them differs.
        const std::string said = std::string(VEXO_DB_PATH) + ": " + c.reason;
        ProgramRun r = tool({"add", "--deny", "10.0.0.5"});
        // Status 2 sets this apart from 1: the address was fine, but the command could not do its
        // work.
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, "add: " + said + " (vexoerr=0x")) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, "add: to fix: ") && has(r.err, c.remedy)) << r.err;
        // The overview prints its health line and the remedy to stdout and shows the fault through
        // its status, while check-config below reports on stderr.
        r = tool({"status"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.out, "  health            " + said)) << r.out;
        EXPECT_TRUE(has(r.out, "  to fix            ") && has(r.out, c.remedy)) << r.out;
        r = tool({"check-config"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, "check-config: " + said)) << r.err;
        if (fault != "held") { // each look at a held database waits the library's 3 seconds
            r = tool({"status", "--json"});
            EXPECT_EQ(r.status, 2);
            json doc = parsed(r);
            EXPECT_EQ(doc["healthy"], false);
            EXPECT_EQ(doc["database"]["usable"], false);
            EXPECT_TRUE(has(doc["database"]["remedy"].get<std::string>(), c.remedy));
        }
        // Closing rolls the open transaction back and frees the lock; the pointer is then cleared
        // so that it cannot be closed a second time.
        sqlite3_close(holder);
        holder = nullptr;
    }
}

TEST_F(AdminTest, AttemptsCountsTheLiveRecordsPerAddressHighestFirst)
{
    // One reading of the clock serves all records and the expected times, so the ages stay exact
    // relative to each other.
    const int32_t t = now();
    write_records(VEXO_ATTEMPT_PATH,
                  {entry(t - 50, "10.0.0.8"), entry(t - 40, "2001:db8::5"), entry(t - 30, "10.0.0.7"),
                   entry(t - 3600, "10.0.0.8"), entry(t - 3600, "10.0.0.9"), entry(0, ""),
                   entry(t - 20, "::ffff:10.0.0.7"), entry(t - 10, "2001:DB8:0::5"), entry(t - 5, "10.0.0.7")});
    ProgramRun r = tool({"attempts"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The rows are sorted by the number of failures, not by address or by the last time.
    EXPECT_EQ(r.out, "ADDRESS      FAILURES  LAST\n"
                     "10.0.0.7     3         " + local(t - 5) + "\n" +
                     "2001:db8::5  2         " + local(t - 10) + "\n" +
                     "10.0.0.8     1         " + local(t - 50) + "\n" +
                     "3 addresses with live failed attempts in the last 10 minutes\n");

    json doc = parsed(tool({"attempts", "--json"}));
    EXPECT_EQ(doc["window_minutes"], 10);
    ASSERT_EQ(doc["addresses"].size(), 3u);
    EXPECT_EQ(doc["addresses"][0]["address"], "10.0.0.7");
    EXPECT_EQ(doc["addresses"][0]["count"], 3);
    EXPECT_EQ(doc["addresses"][0]["last"], t - 5);
    EXPECT_EQ(doc["addresses"][0]["last_iso"], iso(t - 5));

    // One address, in any spelling; a stale one counts 0.
    doc = parsed(tool({"attempts", "::ffff:10.0.0.7", "--json"}));
    EXPECT_EQ(doc["addresses"][0]["count"], 3);
    // An address asked for by name gets its row even with nothing live: the count is 0 and the
    // time a dash. The closing line with the number of addresses is left out.
    EXPECT_EQ(tool({"attempts", "10.0.0.9"}).out, "ADDRESS   FAILURES  LAST\n10.0.0.9  0         -\n");
    // A host name is no valid operand here, unlike for reset.
    r = tool({"attempts", "nobody"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "attempts: 'nobody': no numeric IPv4 or IPv6 address")) << r.err;
}

// A local user holds the attempt file's lock: root's reports go to the
// pending store, and the administrator sees them at once, without waiting.
TEST_F(AdminTest, AttemptsIncludeRootsPendingOnesWhileTheFileIsHeld)
{
    SKIP_UNLESS_NOBODY_USABLE();
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.7")});
    LockHolder holder(VEXO_ATTEMPT_PATH, LOCK_EX, std::chrono::milliseconds(0), true);
    // The lock must be held before the reports below are made, or they would go straight into the
    // file and there would be nothing pending.
    ASSERT_TRUE(holder.holding());
    // The library reports success although it cannot write to the file, since the attempt is kept
    // elsewhere.
    ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("10.0.0.7", "sshd"), 0);
    ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("::ffff:10.0.0.8", "sshd"), 0);

    json doc = parsed(tool({"attempts", "--json"}));
    ASSERT_EQ(doc["addresses"].size(), 2u) << doc;
    EXPECT_EQ(doc["addresses"][0]["address"], "10.0.0.7");
    EXPECT_EQ(doc["addresses"][0]["count"], 2);
    EXPECT_EQ(doc["addresses"][1]["address"], "10.0.0.8");
    EXPECT_EQ(doc["addresses"][1]["count"], 1);
    doc = parsed(tool({"status", "--json"}));
    // The file itself still has one record. The live number adds the two pending ones to it, 1 + 2
    // = 3, so it can be larger than the number of records.
    EXPECT_EQ(doc["attempt_file"]["records"], 1);
    EXPECT_EQ(doc["attempt_file"]["live_records"], 3);
    EXPECT_EQ(doc["attempt_file"]["pending"], 2);
    holder.release();
}

TEST_F(AdminTest, DelAllEmptiesOneListAndSaysWhatWent)
{
    // Two deny entries, one without end and one with an expiry, and an allow entry that the first
    // command has to leave alone.
    put_row({"10.0.0.5", 1, now(), 0});
    put_row({"10.0.0.6", 1, now(), now() + 60});
    put_row({"10.0.0.8", 0, now(), 0});
    ProgramRun r = tool({"del", "--all", "--deny"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Unlike a deletion by address, these lines say nothing about failed attempts.
    EXPECT_EQ(r.out, "10.0.0.5: deleted from the deny list\n10.0.0.6: deleted from the deny list\n");
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "10.0.0.8");
    // The options may come in either order, and emptying an empty list succeeds with a line that
    // says so.
    r = tool({"del", "--deny", "--all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "the deny list is empty: nothing deleted\n");
    EXPECT_EQ(tool({"del", "--all", "--allow"}).out, "10.0.0.8: deleted from the allow list\n");
    EXPECT_TRUE(db_rows().empty());
}

TEST_F(AdminTest, ManualChangesWriteAnEventWithTheCallersUids)
{
    // The tool inherits the login uid of this process, so the expected value is read here.
    // 4294967295 is -1 as an unsigned 32-bit number, the kernel's mark for a login uid that was
    // not set, and the event then has "unset".
    std::string login = read_file("/proc/self/loginuid");
    if (login.empty() || login == "4294967295")
        login = "unset";
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.7")});
    put_row({"10.0.0.9", 0, now(), 0});
    ASSERT_EQ(tool({"add", "--deny", "10.0.0.5", "::ffff:10.0.0.6"}).status, 0);
    ASSERT_EQ(tool({"del", "10.0.0.5", "10.0.0.99"}).status, 0);
    ASSERT_EQ(tool({"reset", "10.0.0.7"}).status, 0);
    ASSERT_EQ(tool({"del", "--all", "--allow"}).status, 0);
    ASSERT_EQ(tool({"list"}).status, 0); // no change, no event

    // The first two arguments of each event, in the order of the commands: one event for a whole
    // command, with its addresses in their plain spelling and separated by spaces. Emptying a list
    // is written as an ordinary "del" that names what went.
    static const std::vector<std::vector<std::string>> expected = {
        {"add-deny", "10.0.0.5 10.0.0.6"}, {"del", "10.0.0.5"}, {"reset", "10.0.0.7"}, {"del", "10.0.0.9"}};
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < events.size(); i++) {
        EXPECT_EQ(events[i]["event"], "0x12A00101");
        // The third argument is the uid, 0 for root, and the last the login uid worked out above.
        EXPECT_EQ(events[i]["args"], json({expected[i][0], expected[i][1], "0", login})) << events[i];
    }
}

TEST_F(AdminTest, ResetThatCannotClearSaysSoAndFails)
{
    // Without a window the records cannot be told live or stale: the reset
    // must not claim it cleared them.
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5")});
    write_settings_text("autoblock_attempts=3\nautoblock_attempt_minutes=ten\n");
    ProgramRun r = tool({"reset", "10.0.0.5"});
    // The address itself is valid, so the failure is 2 and not the 1 of a rejected operand, and
    // the message names the setting that stands in the way.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "reset: '10.0.0.5': could not clear its failed attempts: " VEXO_CONF_PATH
                           ": autoblock_attempt_minutes=ten is no whole number"))
        << r.err;
    EXPECT_EQ(r.out, "");
    // An event is written for a change, and nothing was changed.
    EXPECT_TRUE(read_jsonl(VEXO_EVENTS_PATH).empty());
}

// TZ is honoured when it names a zone, and never taken as a path.
TEST_F(AdminTest, TimesShowTheirZoneAndFollowTzOnlyWhenItIsAZoneName)
{
    const int32_t t = 1766400000; // 2025-12-22 10:40:00 UTC
    put_row({"10.0.0.5", 1, t, 0});
    // Cuts out the text after the label, which is 10 characters long with its two spaces, up to
    // the end of the line. Without the label the whole output is returned, so a failed comparison
    // shows what the tool printed.
    auto recorded = [](const ProgramRun &r) {
        size_t at = r.out.find("recorded  ");
        return at == std::string::npos ? r.out : r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
    };
    // The reference for the ignored values: the tool with no TZ from the test. It depends on the
    // machine's zone, so it is measured and not written down.
    const std::string plain = recorded(tool_with_env({"status", "10.0.0.5"}, {}));
    // The last four values point at a file or climb through directories, or begin with a colon.
    // They must have no effect at all, which means the same text as without TZ.
    static const struct {
        const char *tz;
        const char *shown; // nullptr: ignored, as without TZ
    } cases[] = {
        {"TZ=VXT-3", "2025-12-22 13:40:00 VXT"},
        {"TZ=UTC0", "2025-12-22 10:40:00 UTC"},
        {"TZ=/etc/localtime", nullptr},
        {"TZ=:VXT-3", nullptr},
        {"TZ=../../../../etc/localtime", nullptr},
        {"TZ=Etc/../../VXT-3", nullptr},
    };
    for (const auto &c : cases) {
        ProgramRun r = tool_with_env({"status", "10.0.0.5"}, {c.tz});
        EXPECT_EQ(recorded(r), c.shown != nullptr ? std::string(c.shown) : plain) << c.tz;
    }
}

} // namespace
