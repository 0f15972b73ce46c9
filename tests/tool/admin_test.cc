// The administration commands of the tool, run as root against the sandbox:
// what each one changes or shows, its reports of rejected addresses, its exit
// statuses, its JSON read back, and its refusal for every user but root.
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/db_rows.h"
#include "support/program.h"
#include "support/sandbox.h"

namespace {

using namespace vexotest;
using Args = std::vector<std::string>;
using nlohmann::json;

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

ProgramRun tool(const Args &args) { return run_program({.program = VEXOTEST_TOOL, .args = args}); }

std::string local(int32_t t)
{
    time_t when = t;
    struct tm tm {};
    char text[32];
    localtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string iso(int32_t t)
{
    time_t when = t;
    struct tm tm {};
    char text[32];
    gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

class AdminTest : public SandboxTest {
protected:
    // A row with exactly these times, written through the library.
    static void put(const char *present, int deny, int32_t recorded, int32_t expires)
    {
        char standard[46] = {};
        ASSERT_EQ(VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard), 0);
        sqlite3 *db = nullptr;
        ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
        EXPECT_EQ(VEXOAutoBlockDBIPAdd(db, present, standard, recorded, expires, deny, 1), 0);
        VEXOAutoBlockDBClose(db);
    }
    static const DbRow *row(const std::vector<DbRow> &rows, const std::string &ip)
    {
        for (const auto &r : rows)
            if (r.ip == ip)
                return &r;
        return nullptr;
    }
    static std::vector<std::string> attempt_ips()
    {
        std::vector<std::string> out;
        for (const auto &r : read_records(VEXO_ATTEMPT_PATH))
            if (r.time != 0 && r.ip[0] != '\0')
                out.emplace_back(r.ip);
        return out;
    }
    static json parsed(const ProgramRun &r)
    {
        json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out;
        return doc;
    }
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
    EXPECT_EQ(r.out, "");
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 3u);
    for (const char *ip : {"10.0.0.5", "10.0.0.6", "2001:db8::1"}) {
        const DbRow *found = row(rows, ip);
        ASSERT_NE(found, nullptr) << ip;
        EXPECT_EQ(found->deny, 1);
        EXPECT_EQ(found->expireTime, 0); // without --days: never
    }

    // All good: status 0. An address added to the other list leaves the first.
    r = tool({"add", "--allow", "10.0.0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(row(db_rows(), "10.0.0.5")->deny, 0);
}

TEST_F(AdminTest, DaysSetTheExpiryThatManyDaysAheadAndZeroMeansNever)
{
    int32_t before = now();
    ASSERT_EQ(tool({"add", "--deny", "--days", "2", "10.0.0.5"}).status, 0);
    ASSERT_EQ(tool({"add", "--allow", "--days=0", "10.0.0.6"}).status, 0);
    auto rows = db_rows();
    EXPECT_GE(row(rows, "10.0.0.5")->expireTime, before + 2 * 86400);
    EXPECT_LE(row(rows, "10.0.0.5")->expireTime, now() + 2 * 86400);
    EXPECT_EQ(row(rows, "10.0.0.6")->expireTime, 0);
    // A time that does not fit the 32-bit field is refused, nothing added.
    ProgramRun r = tool({"add", "--deny", "--days", "24855", "10.0.0.7"});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("reaches past 2038"), std::string::npos) << r.err;
    EXPECT_EQ(row(db_rows(), "10.0.0.7"), nullptr);
}

TEST_F(AdminTest, DelRemovesTheRowsAndClearsTheirAttempts)
{
    put("10.0.0.5", 1, now(), 0);
    put("10.0.0.6", 0, now(), 0);
    put("10.0.0.7", 1, now(), 0);
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5"), entry(now() - 5, "10.0.0.7")});
    ProgramRun r = tool({"del", "10.0.0.5", "::ffff:10.0.0.6", "10.0.0.99", "nothing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("del: 'nothing': no numeric IPv4 or IPv6 address\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("10.0.0.99"), std::string::npos) << r.err; // no row is no failure
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ip, "10.0.0.7");
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(tool({"del", "10.0.0.7"}).status, 0);
    EXPECT_TRUE(db_rows().empty());
}

TEST_F(AdminTest, StatusShowsTheListAndLocalTimesWithNeverForNoExpiry)
{
    int32_t t = now() - 3600;
    put("10.0.0.5", 1, t, 0);
    put("2001:db8::1", 0, t, t + 86400);
    ProgramRun r = tool({"status", "10.0.0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "address   10.0.0.5\nstatus    deny\nrecorded  " + local(t) + "\nexpires   never\n");
    r = tool({"status", "2001:DB8:0::1"});
    EXPECT_EQ(r.out, "address   2001:db8::1\nstatus    allow\nrecorded  " + local(t) + "\nexpires   " +
                         local(t + 86400) + "\n");
    r = tool({"status", "10.0.0.8"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "address   10.0.0.8\nstatus    none\nrecorded  -\nexpires   -\n");
    r = tool({"status", "10.0.0.300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("status: '10.0.0.300': no numeric IPv4 or IPv6 address"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(AdminTest, ListPrintsAlignedColumnsInLocalTime)
{
    int32_t t = now() - 7200;
    put("10.0.0.5", 1, t, t + 86400);
    put("2001:db8::abcd", 1, t + 60, 0);
    put("10.0.0.6", 0, t, 0);
    ProgramRun r = tool({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string expected = "ADDRESS         RECORDED             EXPIRES\n"
                                 "10.0.0.5        " +
                                 local(t) + "  " + local(t + 86400) +
                                 "\n"
                                 "2001:db8::abcd  " +
                                 local(t + 60) +
                                 "  never\n"
                                 "2 of 2 entries of the deny list\n";
    EXPECT_EQ(r.out, expected);
    r = tool({"list", "--allow"});
    EXPECT_EQ(r.out, "ADDRESS   RECORDED             EXPIRES\n10.0.0.6  " + local(t) +
                         "  never\n1 of 1 entries of the allow list\n");
    r = tool({"list", "--match", "192.168."});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 of 0 entries of the deny list\n");
}

TEST_F(AdminTest, ListFiltersOrdersAndPagesAsAsked)
{
    int32_t t = now() - 7200, e = now() + 3600;
    put("10.0.0.10", 1, t + 30, e + 500);
    put("10.0.0.9", 1, t + 10, 0);
    put("10.0.1.1", 1, t + 20, e + 100);
    put("2001:db8::1", 1, t, e + 300);
    put("10.0.0.50", 0, t, 0);
    using Addrs = std::vector<std::string>;
    static const struct {
        Args args;
        Addrs addresses;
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
        Args args{"list", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun r = tool(args);
        ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        json doc = parsed(r);
        EXPECT_EQ(addresses(doc), c.addresses) << testing::PrintToString(args);
        EXPECT_EQ(doc["total"], c.total) << testing::PrintToString(args);
        EXPECT_EQ(doc["count"], c.addresses.size());
    }
}

TEST_F(AdminTest, JsonCarriesEpochAndIsoTimesAndNullForNever)
{
    int32_t t = now() - 100;
    put("10.0.0.5", 1, t, t + 86400);
    put("10.0.0.6", 1, t, 0);
    ProgramRun r = tool({"list", "--json", "--offset", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = parsed(r);
    EXPECT_EQ(doc["list"], "deny");
    EXPECT_EQ(doc["offset"], 0);
    ASSERT_EQ(doc["entries"].size(), 2u);
    const json &a = doc["entries"][0];
    EXPECT_EQ(a["address"], "10.0.0.5");
    EXPECT_EQ(a["recorded"], t);
    EXPECT_EQ(a["recorded_iso"], iso(t));
    EXPECT_EQ(a["expires"], t + 86400);
    EXPECT_EQ(a["expires_iso"], iso(t + 86400));
    const json &b = doc["entries"][1];
    EXPECT_TRUE(b["expires"].is_null());
    EXPECT_TRUE(b["expires_iso"].is_null());

    r = tool({"status", "--json", "10.0.0.6"});
    ASSERT_EQ(r.status, 0) << r.err;
    doc = parsed(r);
    EXPECT_EQ(doc["address"], "10.0.0.6");
    EXPECT_EQ(doc["status"], "deny");
    EXPECT_EQ(doc["code"], AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(doc["recorded"], t);
    EXPECT_EQ(doc["recorded_iso"], iso(t));
    EXPECT_TRUE(doc["expires"].is_null());

    doc = parsed(tool({"status", "10.9.9.9", "--json"}));
    EXPECT_EQ(doc["status"], "none");
    EXPECT_EQ(doc["code"], AUTOBLOCK_STATUS_NONE);
    EXPECT_TRUE(doc["recorded"].is_null());
    EXPECT_TRUE(doc["expires"].is_null());
}

TEST_F(AdminTest, TextThatIsNoUtf8InTheDatabaseIsReplacedNotFatal)
{
    put("10.0.0.5", 1, now(), 0);
    // Someone wrote the file behind the library's back.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(VEXO_DB_PATH, &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE AutoBlockIP SET IP = CAST(X'31302EFF302E' AS TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ProgramRun r = tool({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = parsed(r);
    EXPECT_EQ(doc["entries"][0]["address"], "10.\xEF\xBF\xBD" "0.");
    r = tool({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("10.\\xFF0."), std::string::npos) << r.out;
}

TEST_F(AdminTest, ResetClearsTheAttemptsOfEachAddressAndNamesTheRest)
{
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5"), entry(now() - 5, "10.0.0.6"),
                                      entry(now() - 5, "127.0.0.1"), entry(now() - 5, "10.0.0.5")});
    ProgramRun r = tool({"reset", "10.0.0.5", "a b", "10.0.0.5;id", "localhost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("reset: 'a b': no address or host name\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("reset: '10.0.0.5;id': no address or host name\n"), std::string::npos) << r.err;
    EXPECT_EQ(attempt_ips(), std::vector<std::string>{"10.0.0.6"}); // localhost resolved to 127.0.0.1
    EXPECT_EQ(read_records(VEXO_ATTEMPT_PATH).size(), 4u);
    EXPECT_EQ(tool({"reset", "10.0.0.6"}).status, 0);
    EXPECT_TRUE(attempt_ips().empty());
}

TEST_F(AdminTest, MalformedCommandLinesAreUsageErrors)
{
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
        {"status"},
        {"status", "10.0.0.5", "10.0.0.6"},
        {"reset"},
        {"reset", "-10.0.0.5"},
        {"--help", "list"},
        {"LIST"},
    };
    for (const auto &args : cases) {
        ProgramRun r = tool(args);
        EXPECT_EQ(r.status, 64) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: vexoautoblock list"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(VEXO_DB_PATH)); // nothing was run
}

TEST_F(AdminTest, HelpPrintsTheUsageToStdoutAndSucceeds)
{
    // After "--help" nothing more is read.
    for (const Args &args : {Args{"--help"}, Args{"list", "--help"}, Args{"add", "--help", "--bogus"}}) {
        ProgramRun r = tool(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_NE(r.out.find("usage: vexoautoblock list"), std::string::npos);
        EXPECT_NE(r.out.find("vexoautoblock --in-white-list ADDRESS\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(std::filesystem::exists(VEXO_DB_PATH));
}

TEST_F(AdminTest, OnlyTheRealRootMayRunThem)
{
    SKIP_UNLESS_NOBODY_USABLE();
    std::filesystem::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH);
    ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
    ASSERT_EQ(::chmod(VEXO_TOOL_PATH, 04755), 0);
    put("10.0.0.5", 1, now(), 0);
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5")});
    const std::vector<DbRow> rows_before = db_rows();
    const std::string attempts_before = read_file(VEXO_ATTEMPT_PATH);

    static const Args cases[] = {
        {"list"},           {"list", "--json"},         {"list", "--allow", "--match", "10"},
        {"status", "10.0.0.5"}, {"add", "--allow", "10.0.0.5"}, {"add", "--deny", "10.0.0.7"},
        {"del", "10.0.0.5"}, {"reset", "10.0.0.5"},     {"list", "--help"},
        {"list", "--bogus"}, {"status"},                 // refused before the rest is read
    };
    for (const auto &args : cases) {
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
    EXPECT_EQ(run_as_nobody([] { return run_program({.program = VEXO_TOOL_PATH, .args = {"--help"}}).status; }), 0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), rows_before.size());
    EXPECT_EQ(rows[0].ip, "10.0.0.5");
    EXPECT_EQ(rows[0].deny, 1);
    EXPECT_EQ(read_file(VEXO_ATTEMPT_PATH), attempts_before);
}

} // namespace
