// List queries, status reads and their argument checks.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "list_support.h"

namespace {

using listtest::ListTest;
using listtest::Row;

// The fixture: seven live deny rows with distinct record and expire times
// (one never expires), two allow rows and one expired deny row.
struct Fixture {
    // Taken once per Fixture, so the rows and later checks such as f.now + 2000 rest on the same
    // second even when the clock moves on during the test.
    int32_t now = static_cast<int32_t>(std::time(nullptr));
    std::vector<Row> rows = {
        {"10.0.0.1", now - 900, now + 5000, 1},      {"192.168.1.1", now - 800, 0, 1},
        {"10.192.168.1", now - 700, now + 1000, 1},  {"2001:db8::1", now - 600, now + 3000, 1},
        {"192.168.1.20", now - 500, now + 2000, 1},  {"fe80::5", now - 400, now + 4000, 1},
        {"10.0.0.20", now - 300, now + 6000, 1},     {"172.16.0.1", now - 200, 0, 0},
        {"172.16.0.2", now - 100, now + 100, 0},     {"10.9.9.9", now - 5000, now - 10, 1},
    };
    // The pointer leads into rows and holds only while the Fixture lives and rows is not changed.
    // An unknown address gives nullptr.
    const Row *find(const std::string &ip) const
    {
        for (const Row &r : rows)
            if (ip == r.ip)
                return &r;
        return nullptr;
    }
};

struct QueryCase {
    const char *name;
    uint32_t deny;
    int32_t start;
    // -1 asks for the rest of the rows from start on; 0 asks for the total alone.
    int32_t limit;
    const char *match;
    // 0 sorts by address, 1 by record time, 2 by expire time, and 5 leaves the order open.
    uint32_t order;
    // 0 is ascending, 1 descending, 2 gives no direction word. With order 5 only 2 makes a valid
    // statement.
    uint32_t direction;
    std::vector<std::string> expected; // in order
    // Counted after the deny flag and the match but before paging: MatchWithPaging expects one row
    // and a total of 3.
    int32_t total;
    bool unordered = false; // order 5: compare as sets
};

// These lists must be defined above kQueries: globals of one source file are initialised in order
// of definition, and the table copies them.
const std::vector<std::string> kByAddress = {"10.0.0.1",     "10.0.0.20",   "10.192.168.1", "192.168.1.1",
                                             "192.168.1.20", "2001:db8::1", "fe80::5"};
const std::vector<std::string> kByRecordTime = {"10.0.0.1",     "192.168.1.1", "10.192.168.1", "2001:db8::1",
                                                "192.168.1.20", "fe80::5",     "10.0.0.20"};
const std::vector<std::string> kByExpireTime = {"10.192.168.1", "192.168.1.20", "2001:db8::1", "fe80::5",
                                                "10.0.0.1",     "10.0.0.20",    "192.168.1.1"};

// Takes its argument by value, so the shared constant it is given keeps its own order.
std::vector<std::string> reversed(std::vector<std::string> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

const QueryCase kQueries[] = {
    {"AddressAscending", 1, 0, -1, nullptr, 0, 0, kByAddress, 7},
    {"AddressDescending", 1, 0, -1, nullptr, 0, 1, reversed(kByAddress), 7},
    {"RecordTimeAscending", 1, 0, -1, nullptr, 1, 0, kByRecordTime, 7},
    {"RecordTimeDescending", 1, 0, -1, nullptr, 1, 1, reversed(kByRecordTime), 7},
    {"ExpireTimeAscendingPutsNeverExpiringLast", 1, 0, -1, nullptr, 2, 0, kByExpireTime, 7},
    {"ExpireTimeDescendingPutsNeverExpiringFirst", 1, 0, -1, nullptr, 2, 1, reversed(kByExpireTime), 7},
    {"NoDirectionSortsAscending", 1, 0, -1, nullptr, 1, 2, kByRecordTime, 7},
    {"NoOrderListsEveryRow", 1, 0, -1, nullptr, 5, 2, kByAddress, 7, true},
    {"PageOfThreeFromTheThirdRow", 1, 2, 3, nullptr, 0, 0, {"10.192.168.1", "192.168.1.1", "192.168.1.20"}, 7},
    {"LimitMinusOneFromStartTwoGivesFive", 1, 2, -1, nullptr, 0, 0,
     {"10.192.168.1", "192.168.1.1", "192.168.1.20", "2001:db8::1", "fe80::5"}, 7},
    {"LimitZeroGivesOnlyTheTotal", 1, 0, 0, nullptr, 0, 0, {}, 7},
    {"StartAtTheTotalGivesNoRows", 1, 7, 5, nullptr, 0, 0, {}, 7},
    {"StartBeyondTheTotalWithLimitMinusOneGivesNoRows", 1, 9, -1, nullptr, 0, 0, {}, 7},
    {"MatchIsASubstring", 1, 0, -1, "192.168", 0, 0, {"10.192.168.1", "192.168.1.1", "192.168.1.20"}, 3},
    {"MatchFoldsAsciiCase", 1, 0, -1, "DB8", 0, 0, {"2001:db8::1"}, 1},
    {"UnderscoreInMatchIsAWildcard", 1, 0, -1, "10.0.0._", 0, 0, {"10.0.0.1", "10.0.0.20"}, 2},
    {"PercentInMatchIsAWildcard", 1, 0, -1, "1%8", 0, 0, {"10.192.168.1", "192.168.1.1", "192.168.1.20", "2001:db8::1"},
     4},
    {"EmptyMatchIsNoFilter", 1, 0, -1, "", 0, 0, kByAddress, 7},
    {"MatchWithPaging", 1, 1, 1, "192.168", 0, 0, {"192.168.1.1"}, 3},
    {"MatchWithoutRows", 1, 0, 4, "10.10.", 0, 0, {}, 0},
    {"AllowList", 0, 0, -1, nullptr, 0, 0, {"172.16.0.1", "172.16.0.2"}, 2},
};

// GoogleTest finds this overload through the namespace of QueryCase, so it must stay beside that
// type; failures then show the case name instead of raw bytes.
void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.name; }

class ListQuery : public ListTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ListQuery, ReturnsThePageAndTheTotal)
{
    const QueryCase &c = GetParam();
    Fixture f;
    // Must come before insert_rows, whose own connection opens the file without the create flag
    // and relies on the library's schema.
    listtest::create_db();
    listtest::insert_rows(f.rows);

    AutoBlockIPInfo *list = nullptr;
    // -5 is no possible count or total, so a call that returned 0 without writing its outputs
    // would be noticed.
    int32_t count = -5, total = -5;
    ASSERT_EQ(VEXOAutoBlockIPListGet(c.deny, c.start, c.limit, c.match, c.order, c.direction, &list, &count, &total),
              0);
    EXPECT_EQ(total, c.total);
    // Fatal on a mismatch, because count bounds the reads from the array below.
    ASSERT_EQ(count, static_cast<int32_t>(c.expected.size()));

    // The array has room for limit rows; with -1 for total - start rows; none
    // when there is nothing to read.
    int32_t room = c.limit > 0 ? c.limit : (c.limit == -1 ? std::max(0, c.total - c.start) : 0);
    // Start 9 with limit -1 gives max(0, 7 - 9) = 0 and so no array. Start 7 with limit 5 still
    // gives room for five rows, although count is 0, and goes on to the checks below.
    if (room == 0) {
        EXPECT_EQ(list, nullptr);
        return;
    }
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (int32_t i = 0; i < count; i++) {
        got.emplace_back(list[i].ip);
        const Row *r = f.find(list[i].ip);
        // Fatal, because r is dereferenced next. Looking the row up by address also shows that the
        // times belong to that address and not to a neighbour in the page.
        ASSERT_NE(r, nullptr) << list[i].ip;
        EXPECT_EQ(list[i].recordTime, r->recordTime) << list[i].ip;
        EXPECT_EQ(list[i].expireTime, r->expireTime) << list[i].ip;
    }
    // MatchWithoutRows has limit 4 and count 0, so four zeroed rows are read here.
    for (int32_t i = count; i < room; i++) // read under ASan, so the room is real
        EXPECT_TRUE(list[i].ip[0] == '\0' && list[i].recordTime == 0 && list[i].expireTime == 0) << i;
    std::vector<std::string> want = c.expected;
    // Without an ORDER BY, SQLite promises no row order, so both copies are sorted before they are
    // compared.
    if (c.unordered) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
    VEXOAutoBlockIPInfoFree(list);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Fixture, ListQuery, ::testing::ValuesIn(kQueries),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ListTest, ListQueryDeletesExpiredRowsForGood)
{
    Fixture f;
    listtest::create_db();
    listtest::insert_rows(f.rows);
    // Three values mean the row is in the table, none that it is gone. This first check proves
    // that the expired row really was stored, so that its later absence means something.
    ASSERT_EQ(listtest::row_of("10.9.9.9").size(), 3u);
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.9.9.9"), AUTOBLOCK_STATUS_NONE);
    EXPECT_EQ(listtest::row_of("10.9.9.9").size(), 3u) << "the status read must not delete";

    AutoBlockIPInfo *list = nullptr;
    int32_t count = 0, total = 0;
    // Even a query that then fails at its list statement has released them.
    EXPECT_EQ(VEXOAutoBlockIPListGet(0, 0, 5, nullptr, 5, 0, &list, &count, &total), -1);
    EXPECT_TRUE(listtest::row_of("10.9.9.9").empty());
}

// No create_db here: the list call itself has to cope with a database that does not exist yet.
TEST_F(ListTest, EmptyListWithLimitTenGivesTenZeroedRows)
{
    AutoBlockIPInfo *list = nullptr;
    int32_t count = -1, total = -1;
    ASSERT_EQ(VEXOAutoBlockIPListGet(1, 0, 10, nullptr, 0, 0, &list, &count, &total), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(total, 0);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(list[i].ip[0], '\0');
    VEXOAutoBlockIPInfoFree(list);

    // The pointer must be null again before the next call, since a list output that already holds
    // an array is refused as a bad parameter. With limit -1 the room is total - start = 0, hence
    // no array this time.
    list = nullptr;
    ASSERT_EQ(VEXOAutoBlockIPListGet(1, 0, -1, nullptr, 0, 0, &list, &count, &total), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(total, 0);
}

// Compares the SQL text byte for byte, so a change in spacing alone fails this test.
TEST_F(ListTest, StatementsAreSentAsTheyStand)
{
    listtest::create_db();
    // Without a match text the total is the row the counting triggers keep.
    constexpr const char *kKept = "SELECT IFNULL(SUM(Rows), 0) FROM AutoBlockCount WHERE Deny == @deny;";
    // The kept totals are per deny flag and know nothing of addresses, so a match text needs a
    // real count with the same filter as the page.
    constexpr const char *kLike = "SELECT COUNT(*) FROM AutoBlockIP WHERE Deny == @deny AND IP LIKE @match;";
    // The runs of spaces are part of the expected text. Match, order and direction each have a
    // slot between single spaces, and an empty slot leaves its spaces behind: no match gives two
    // before ORDER BY, no direction two before LIMIT, and all three empty give four.
    struct {
        const char *match;
        uint32_t order, direction;
        // For order 2 the CASE puts a number above any 64-bit expire time in place of 0, so rows
        // without expiry sort last when ascending.
        const char *sql;
    } cases[] = {
        {nullptr, 0, 0, "SELECT * FROM AutoBlockIP WHERE Deny == @deny  ORDER BY IPSTD ASC LIMIT @start,@limit;"},
        {"1.2", 0, 0,
         "SELECT * FROM AutoBlockIP WHERE Deny == @deny AND IP LIKE @match ORDER BY IPSTD ASC LIMIT @start,@limit;"},
        {"", 1, 1, "SELECT * FROM AutoBlockIP WHERE Deny == @deny  ORDER BY RECORDTIME DESC LIMIT @start,@limit;"},
        {nullptr, 2, 2,
         "SELECT * FROM AutoBlockIP WHERE Deny == @deny  ORDER BY CASE WHEN EXPIRETIME = 0 THEN "
         "9223372036854775808 ELSE EXPIRETIME END  LIMIT @start,@limit;"},
        {nullptr, 5, 2, "SELECT * FROM AutoBlockIP WHERE Deny == @deny    LIMIT @start,@limit;"},
    };
    for (const auto &c : cases) {
        // Forgets the statements of the former turn; otherwise the count of two below would grow
        // from case to case.
        sqlspy::reset();
        AutoBlockIPInfo *list = nullptr;
        int32_t count = 0, total = 0;
        ASSERT_EQ(VEXOAutoBlockIPListGet(1, 0, 3, c.match, c.order, c.direction, &list, &count, &total), 0) << c.sql;
        VEXOAutoBlockIPInfoFree(list);
        // The call may prepare other statements too, so only the count and the page are kept. The
        // page is picked by its beginning, so one with a wrong tail still arrives here and shows
        // up in the comparison of the full text.
        std::vector<sqlspy::Prepared> seen;
        for (const auto &p : sqlspy::prepared())
            if (p.sql == kKept || p.sql == kLike || p.sql.rfind("SELECT * FROM AutoBlockIP WHERE Deny", 0) == 0)
                seen.push_back(p);
        ASSERT_EQ(seen.size(), 2u) << c.sql;
        // An empty match text counts as none, so the case with "" expects the kept total.
        const char *countSql = c.match != nullptr && c.match[0] != '\0' ? kLike : kKept;
        EXPECT_EQ(seen[0].sql, countSql);
        // The length must be that of the text without its closing zero, so neither -1 nor a size
        // one too large would pass.
        EXPECT_EQ(seen[0].length, static_cast<int>(std::string(countSql).size()));
        EXPECT_EQ(seen[1].sql, c.sql);
        EXPECT_EQ(seen[1].length, static_cast<int>(std::string(c.sql).size()));
    }
}

// Order 5 and directions 0 and 1 are each valid alone and pass the argument check. Together they
// put ASC or DESC into a statement without ORDER BY, which SQLite refuses to prepare.
TEST_F(ListTest, OrderNoneWithADirectionFailsAtThePreparationAfterTheCount)
{
    listtest::create_db();
    for (uint32_t direction : {0u, 1u}) {
        sqlspy::reset();
        // Without this the second turn could pass on the log line left by the first.
        vexotest::clear_syslog();
        AutoBlockIPInfo *list = nullptr;
        int32_t count = -7, total = -7;
        EXPECT_EQ(VEXOAutoBlockIPListGet(1, 0, 5, nullptr, 5, direction, &list, &count, &total), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_list_get.cc");
        EXPECT_TRUE(vexotest::syslog_contains("sqlite3_prepare_v2 error: ")) << direction;
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(count, -7);
        // The count had already succeeded by then, yet its total is not handed out: outputs are
        // written only when the whole call succeeds.
        EXPECT_EQ(total, -7);
        auto prepared = sqlspy::prepared();
        // Fatal, because size() - 2 would wrap around on a shorter list. The last entry is the
        // page statement that failed, the one before it the count.
        ASSERT_GE(prepared.size(), 2u);
        EXPECT_NE(prepared[prepared.size() - 2].sql.find("FROM AutoBlockCount"), std::string::npos);
    }
}

// What a failed step of a page leaves: ERR_OPERATION_FAILED recorded as
// the page's own, the step's log line, and the outputs as they were.
template <typename Row> void expect_failed_step(const char *file, const Row *list, int32_t count, int32_t total)
{
    // Row is the template parameter here, not listtest::Row, so one helper serves both address and
    // network pages. Callers must start with a null list and both numbers at -7.
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_STREQ(VLIBCErrorGetFile(), file);
    EXPECT_TRUE(vexotest::syslog_contains("sqlite3_step error: "));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(total, -7);
}

// A failed step of the count or of a row fails the call instead of giving a
// short list.
TEST_F(ListTest, FailedStepFailsTheCallInsteadOfAShortList)
{
    static const struct {
        const char *statement; // the text it begins with
        // Counted from 1: with 3, two rows have already been read when the step fails, which is
        // just where a short list could be returned by mistake.
        int nth;
        int rc;
    } cases[] = {
        {"SELECT IFNULL(SUM(Rows), 0) FROM AutoBlockCount", 1, SQLITE_BUSY}, // the count
        {"SELECT * FROM AutoBlockIP WHERE Deny", 3, SQLITE_IOERR},           // the third row
    };
    Fixture f;
    listtest::create_db();
    listtest::insert_rows(f.rows);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statement);
        sqlspy::fail_step(c.statement, c.nth, c.rc);
        AutoBlockIPInfo *list = nullptr;
        int32_t count = -7, total = -7;
        EXPECT_EQ(VEXOAutoBlockIPListGet(1, 0, 5, nullptr, 0, 0, &list, &count, &total), -1);
        expect_failed_step("autoblock_ip_list_get.cc", list, count, total);
    }
}

// The network page steps its rows like the address page: a row the library
// did not write (a First that is no 16-byte address) is passed over, and a
// failed step fails the call, recorded as the network page's own.
TEST_F(ListTest, NetworkPagePassesOverForeignRowsAndFailsOnAFailedStep)
{
    VLIBCSzList *items = VLIBCSzListAlloc(2);
    VLIBCSzListPush(&items, "192.0.2.0/24");
    VLIBCSzListPush(&items, "2001:db8::/32");
    ASSERT_EQ(VEXOAutoBlockNetListAdd(items, 0, 1), 0);
    VLIBCSzListFree(items);
    {
        // The inner block closes this connection before the library is called again.
        listtest::Raw raw;
        ASSERT_EQ(sqlite3_exec(raw.get(), "INSERT INTO AutoBlockNet VALUES(x'0a', x'0a', 8, 0, 0, 1);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
    }
    AutoBlockNetInfo *list = nullptr;
    int32_t count = -7, total = -7;
    ASSERT_EQ(VEXOAutoBlockNetListGet(1, 0, -1, &list, &count, &total), 0);
    EXPECT_EQ(total, 3); // the count is over the table
    // The foreign row is in the total but not in count, so a caller must loop to count; here
    // list[2] is no filled row.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0].network, "192.0.2.0/24");
    EXPECT_STREQ(list[1].network, "2001:db8::/32");
    VEXOAutoBlockNetInfoFree(list);

    list = nullptr;
    count = total = -7;
    // The text picks the page statement and leaves the count alone; the failure comes at its
    // second step, after one row was read.
    sqlspy::fail_step("SELECT First,Prefix", 2, SQLITE_IOERR);
    EXPECT_EQ(VEXOAutoBlockNetListGet(1, 0, 5, &list, &count, &total), -1);
    expect_failed_step("autoblock_net_list_get.cc", list, count, total);
}

// Every bad argument is caught before the database is opened (so it is not
// even created) and the outputs stay as they were.
TEST_F(ListTest, BadListArgumentsFailBeforeTheDatabaseIsOpened)
{
    // Its address stands in for an array the caller still holds. The call must refuse it rather
    // than overwrite the pointer, which would lose that array.
    AutoBlockIPInfo sentinel{};
    // Each case starts from the valid call (1, 0, 5, 0, 0) and spoils one argument, so the refusal
    // can have no other cause. Orders 3 and 4 are tested because they lie in the gap between the
    // valid 2 and 5.
    struct {
        const char *what;
        uint32_t deny;
        int32_t start, limit;
        uint32_t order, direction;
        bool listHoldsArray, nullList, nullCount, nullTotal;
    } cases[] = {
        {"deny flag 2", 2, 0, 5, 0, 0, false, false, false, false},
        {"deny flag -1", static_cast<uint32_t>(-1), 0, 5, 0, 0, false, false, false, false},
        {"start -1", 1, -1, 5, 0, 0, false, false, false, false},
        {"limit -2", 1, 0, -2, 0, 0, false, false, false, false},
        {"direction 3", 1, 0, 5, 0, 3, false, false, false, false},
        {"order 3", 1, 0, 5, 3, 0, false, false, false, false},
        {"order 4", 1, 0, 5, 4, 0, false, false, false, false},
        {"order 6", 1, 0, 5, 6, 0, false, false, false, false},
        {"list holds an array", 1, 0, 5, 0, 0, true, false, false, false},
        {"no list output", 1, 0, 5, 0, 0, false, true, false, false},
        {"no count output", 1, 0, 5, 0, 0, false, false, true, false},
        {"no total output", 1, 0, 5, 0, 0, false, false, false, true},
    };
    for (const auto &c : cases) {
        // Clears the recorded error, so a case cannot pass on the one left by the case before.
        VLIBCErrSetEx(0, "", 0);
        AutoBlockIPInfo *list = c.listHoldsArray ? &sentinel : nullptr;
        int32_t count = -7, total = -7;
        EXPECT_EQ(VEXOAutoBlockIPListGet(c.deny, c.start, c.limit, "1", c.order, c.direction,
                                         c.nullList ? nullptr : &list, c.nullCount ? nullptr : &count,
                                         c.nullTotal ? nullptr : &total),
                  -1)
            << c.what;
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS) << c.what;
        EXPECT_EQ(list, c.listHoldsArray ? &sentinel : nullptr) << c.what;
        EXPECT_EQ(count, -7) << c.what;
        EXPECT_EQ(total, -7) << c.what;
    }
    // One check after the loop covers all cases, since a single opening would have left the file
    // behind.
    EXPECT_FALSE(listtest::db_exists());
    EXPECT_TRUE(vexotest::syslog_lines().empty());
}

TEST_F(ListTest, RowArraysOfNoRowsAreRefused)
{
    for (int32_t n : {0, -1}) {
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOAutoBlockIPInfoAlloc(n), nullptr);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    // Freeing null must be harmless, as queries with no room return a null list.
    VEXOAutoBlockIPInfoFree(nullptr);
    AutoBlockIPInfo *rows = VEXOAutoBlockIPInfoAlloc(3);
    ASSERT_NE(rows, nullptr);
    // The last of the three rows is read, which shows both that the room reaches that far and that
    // it is zeroed.
    EXPECT_EQ(rows[2].ip[0], '\0');
    VEXOAutoBlockIPInfoFree(rows);
}

TEST_F(ListTest, StatusReadsTheRowOfThePresentForm)
{
    Fixture f;
    listtest::create_db();
    listtest::insert_rows(f.rows);
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.0.0.1"), AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(VEXOAutoBlockIpStatus("::ffff:10.0.0.1"), AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(VEXOAutoBlockIpStatus("2001:DB8:0::1"), AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(VEXOAutoBlockIpStatus("172.16.0.1"), AUTOBLOCK_STATUS_ALLOW);
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.1.1.1"), AUTOBLOCK_STATUS_NONE);

    int32_t status = -7, expire = -7, record = -7;
    // The outputs come as status, expire time, record time, whereas Row holds the record time
    // first; swapping them would still compile.
    ASSERT_EQ(VEXOAutoBlockIPStatusDate("::ffff:192.168.1.20", &status, &expire, &record), 0);
    EXPECT_EQ(status, AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(expire, f.now + 2000);
    EXPECT_EQ(record, f.now - 500);
    // The expired row is still there because nothing in this test lists or writes through the
    // library after the insert.
    ASSERT_EQ(VEXOAutoBlockIPStatusDate("10.9.9.9", &status, &expire, &record), 0);
    EXPECT_EQ(status, AUTOBLOCK_STATUS_NONE);
    EXPECT_EQ(expire, f.now - 10) << "an expired row still shows its times";
    EXPECT_EQ(record, f.now - 5000);
    // An unknown address is a success with zeros, which replace the values of the call before. An
    // expire time of 0 therefore means no expiry only when the status is not NONE.
    ASSERT_EQ(VEXOAutoBlockIPStatusDate("10.1.1.1", &status, &expire, &record), 0);
    EXPECT_EQ(status, AUTOBLOCK_STATUS_NONE);
    EXPECT_EQ(expire, 0);
    EXPECT_EQ(record, 0);
}

TEST_F(ListTest, StatusOfNoNumericAddressFailsWithoutOpening)
{
    int32_t status = -7, expire = -7, record = -7;
    // A host name is refused as a bad address and not looked up, while a null pointer counts as a
    // bad parameter.
    EXPECT_EQ(VEXOAutoBlockIpStatus("localhost"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    EXPECT_EQ(VEXOAutoBlockIPStatusDate("localhost", &status, &expire, &record), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    EXPECT_EQ(VEXOAutoBlockIpStatus(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_status.cc");
    EXPECT_EQ(VEXOAutoBlockIPStatusDate(nullptr, &status, &expire, &record), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    // One missing output refuses the whole call even though the address is good, and the other two
    // outputs are left untouched.
    EXPECT_EQ(VEXOAutoBlockIPStatusDate("10.0.0.1", &status, nullptr, &record), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_status_date.cc");
    EXPECT_EQ(status, -7);
    EXPECT_EQ(record, -7);
    EXPECT_FALSE(listtest::db_exists());
}

} // namespace
