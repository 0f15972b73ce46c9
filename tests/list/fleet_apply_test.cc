// The fleet apply call and the change log the library keeps for the daemon.
#include <ctime>
#include <string>
#include <vector>

#include "list_support.h"

namespace {

using listtest::ListTest;
using listtest::StringList;

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// Builds one entry with record time 1000, which a test reads back later, and result -1. A call
// that runs writes over the -1, so one still there afterwards shows that the entry was not judged.
AutoBlockFleetEntry fleet_entry(const char *ip, int32_t expires, int remove = 0)
{
    AutoBlockFleetEntry e{};
    std::snprintf(e.entry, sizeof e.entry, "%s", ip);
    e.expireTime = expires;
    e.recordTime = 1000;
    e.remove = remove;
    e.result = -1;
    return e;
}

// One row of the change log without its Id. The defaulted comparison lets a test compare a whole
// log at once, so a missing, extra or misplaced row fails too.
struct Change {
    std::string entry;
    int deny, removed, remote;
    bool operator==(const Change &) const = default;
};

// Reads the log in Id order, so a test sees the order of the writes. A failed prepare, for example
// when the table doesn't exist yet, gives an empty list; the tests expect rows, so they still fail
// then.
std::vector<Change> changes()
{
    listtest::Raw raw;
    sqlite3_stmt *stmt = nullptr;
    std::vector<Change> out;
    if (sqlite3_prepare_v2(raw.get(), "SELECT Entry, Deny, Removed, Remote FROM AutoBlockChange ORDER BY Id", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return out;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), sqlite3_column_int(stmt, 1),
                       sqlite3_column_int(stmt, 2), sqlite3_column_int(stmt, 3)});
    sqlite3_finalize(stmt);
    return out;
}

TEST_F(ListTest, FleetApplyChecksEachEntryAgainstTheLocalListsInOneCall)
{
    int32_t t = now();
    listtest::create_db();
    StringList seed{"10.0.0.1"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(seed.get(), t + 100, 1, 0), 0); // the change log exists from here on
    // Fields are address, record time, expiry and deny. An expiry of 0 means never: .3 is an
    // endless deny and .4 an endless allow.
    listtest::insert_rows({{"10.0.0.2", t, t + 100, 1}, {"10.0.0.3", t, 0, 1}, {"10.0.0.4", t, 0, 0},
                           {"10.0.0.5", t, t + 100, 1}, {"10.0.0.6", t, t + 900, 1}});
    // The longer expiry wins, with 0 longer than any time: .2 goes from t + 100 to 0, .3 keeps its
    // 0 against t + 500, and .6 keeps t + 900. Rows are compared after the whole batch, so the
    // allow row of .4 must outlast both a deny and a delete; the delete reports ABSENT as there is
    // no deny entry to take.
    struct Case {
        AutoBlockFleetEntry in;
        int result;
        std::vector<int64_t> row; // {expireTime, deny} afterwards; empty: no row
    } cases[] = {
        {fleet_entry("10.0.0.9", t + 500), AUTOBLOCK_FLEET_INSERTED, {t + 500, 1}},
        {fleet_entry("10.0.0.1", t + 500), AUTOBLOCK_FLEET_EXTENDED, {t + 500, 1}},
        {fleet_entry("10.0.0.2", 0), AUTOBLOCK_FLEET_EXTENDED, {0, 1}},
        {fleet_entry("10.0.0.3", t + 500), AUTOBLOCK_FLEET_KEPT, {0, 1}},
        {fleet_entry("10.0.0.6", t + 500), AUTOBLOCK_FLEET_KEPT, {t + 900, 1}},
        {fleet_entry("10.0.0.4", 0), AUTOBLOCK_FLEET_ALLOWED, {0, 0}},
        {fleet_entry("10.0.0.4", 0, 1), AUTOBLOCK_FLEET_ABSENT, {0, 0}},
        {fleet_entry("10.0.0.5", 0, 1), AUTOBLOCK_FLEET_REMOVED, {}},
        {fleet_entry("10.0.0.8", 0, 1), AUTOBLOCK_FLEET_ABSENT, {}},
        {fleet_entry("10.0.0.7", t - 1), AUTOBLOCK_FLEET_INVALID, {}},
        {fleet_entry("127.0.0.5", 0), AUTOBLOCK_FLEET_INVALID, {}},
        {fleet_entry("::1", 0), AUTOBLOCK_FLEET_INVALID, {}},
        {fleet_entry("10.9.0.0/16", t + 500), AUTOBLOCK_FLEET_INSERTED, {}},
        {fleet_entry("127.0.0.0/16", 0), AUTOBLOCK_FLEET_INVALID, {}},
        {fleet_entry("10.9.0.1/16", 0), AUTOBLOCK_FLEET_INVALID, {}},
        {fleet_entry("nas.example", 0), AUTOBLOCK_FLEET_INVALID, {}},
    };
    std::vector<AutoBlockFleetEntry> batch;
    for (const Case &c : cases)
        batch.push_back(c.in);
    ASSERT_EQ(VEXOAutoBlockFleetApply(batch.data(), static_cast<int32_t>(batch.size()), 7), 0);
    for (size_t i = 0; i < batch.size(); i++) {
        SCOPED_TRACE(cases[i].in.entry);
        EXPECT_EQ(batch[i].result, cases[i].result);
        auto row = listtest::row_of(cases[i].in.entry);
        if (cases[i].row.empty())
            EXPECT_TRUE(row.empty());
        else
            EXPECT_EQ((std::vector<int64_t>{row.size() == 3 ? row[1] : -1, row.size() == 3 ? row[2] : -1}),
                      cases[i].row);
    }
    EXPECT_EQ(listtest::row_of("10.0.0.9")[0], 1000) << "the origin's record time is kept";
    int32_t status = -1, expiry = -1, recorded = -1;
    char network[52] = {};
    ASSERT_EQ(VEXOAutoBlockNetStatusDate("10.9.3.4", &status, &expiry, &recorded, network, sizeof network), 0);
    EXPECT_EQ(status, AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(expiry, t + 500);
    EXPECT_STREQ(network, "10.9.0.0/16");
}

TEST_F(ListTest, FleetApplyTreatsNetworksLikeAddresses)
{
    int32_t t = now();
    StringList allow{"10.8.0.0/16"};
    ASSERT_EQ(VEXOAutoBlockNetListAdd(allow.get(), 0, 0), 0);
    StringList deny{"10.7.0.0/16"};
    ASSERT_EQ(VEXOAutoBlockNetListAdd(deny.get(), t + 100, 1), 0);
    AutoBlockFleetEntry batch[] = {fleet_entry("10.8.0.0/16", 0), fleet_entry("10.7.0.0/16", t + 900),
                                   fleet_entry("10.7.0.0/16", t + 300), fleet_entry("10.6.0.0/16", 0, 1)};
    ASSERT_EQ(VEXOAutoBlockFleetApply(batch, 4, 0), 0);
    EXPECT_EQ(batch[0].result, AUTOBLOCK_FLEET_ALLOWED);
    EXPECT_EQ(batch[1].result, AUTOBLOCK_FLEET_EXTENDED);
    EXPECT_EQ(batch[2].result, AUTOBLOCK_FLEET_KEPT);
    EXPECT_EQ(batch[3].result, AUTOBLOCK_FLEET_ABSENT);
    AutoBlockFleetEntry gone[] = {fleet_entry("10.7.0.0/16", 0, 1)};
    // Revision 0 is used a second time here and still accepted, unlike a positive revision, which
    // is refused once applied.
    ASSERT_EQ(VEXOAutoBlockFleetApply(gone, 1, 0), 0);
    EXPECT_EQ(gone[0].result, AUTOBLOCK_FLEET_REMOVED);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("10.7.1.1"), 0);
    // Local network changes are logged under their first address and prefix, the apply's as remote; the
    // allow network's row is of the allow side (neither deny nor removed).
    auto log = changes();
    const std::string allowNet = "net:00000000000000000000FFFF0A080000/112";
    const std::string net = "net:00000000000000000000FFFF0A070000/112";
    // Allowed, kept and absent entries changed nothing and leave no row, so seven requests give
    // four rows.
    EXPECT_EQ(log, (std::vector<Change>{{allowNet, 0, 0, 0}, {net, 1, 0, 0}, {net, 1, 0, 1}, {net, 0, 1, 1}}));
}

TEST_F(ListTest, FleetApplyMarksItsChangesRemoteAndLogsLocalOnesForPublishing)
{
    int32_t t = now();
    StringList local{"10.1.0.1", "10.1.0.2"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(local.get(), t + 100, 1, 0), 0);
    AutoBlockFleetEntry remote[] = {fleet_entry("10.1.0.3", t + 100), fleet_entry("10.1.0.2", 0, 1)};
    ASSERT_EQ(VEXOAutoBlockFleetApply(remote, 2, 0), 0);
    StringList allow{"10.1.0.1"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(allow.get(), 0, 0, 1), 0); // an allow entry replaces the deny entry
    StringList gone{"10.1.0.3"};
    // The address came from the apply, yet it is deleted locally, so that log row has Remote 0:
    // the mark follows who makes the change, not who added the entry.
    ASSERT_EQ(VEXOAutoBlockIPListDel(gone.get()), 0);
    EXPECT_EQ(changes(), (std::vector<Change>{{"10.1.0.1", 1, 0, 0},
                                              {"10.1.0.2", 1, 0, 0},
                                              {"10.1.0.3", 1, 0, 1},
                                              {"10.1.0.2", 0, 1, 1},
                                              {"10.1.0.1", 0, 1, 0},
                                              {"10.1.0.1", 0, 0, 0}, // the allow entry itself
                                              {"10.1.0.3", 0, 1, 0}}));
}

TEST_F(ListTest, FleetApplyOfARevisionAlreadyAppliedChangesNothing)
{
    int32_t t = now();
    AutoBlockFleetEntry first[] = {fleet_entry("10.2.0.1", t + 100)};
    ASSERT_EQ(VEXOAutoBlockFleetApply(first, 1, 50), 0);
    // The local delete gives the refused calls something to spoil: were revision 50 or 49 applied
    // again, the row would be back.
    ASSERT_EQ(VEXOAutoBlockIPListDel(StringList{"10.2.0.1"}.get()), 0);
    for (int64_t revision : {50, 49}) {
        AutoBlockFleetEntry again[] = {fleet_entry("10.2.0.1", t + 100)};
        EXPECT_EQ(VEXOAutoBlockFleetApply(again, 1, revision), 1);
        EXPECT_EQ(again[0].result, -1) << "no output on a refused call";
    }
    EXPECT_TRUE(listtest::row_of("10.2.0.1").empty());
    AutoBlockFleetEntry next[] = {fleet_entry("10.2.0.1", t + 100)};
    EXPECT_EQ(VEXOAutoBlockFleetApply(next, 1, 51), 0);
    EXPECT_EQ(next[0].result, AUTOBLOCK_FLEET_INSERTED);
}

TEST_F(ListTest, FleetApplyRefusesBadArguments)
{
    AutoBlockFleetEntry e = fleet_entry("10.3.0.1", 0);
    std::vector<AutoBlockFleetEntry> many(1001, e);
    EXPECT_EQ(VEXOAutoBlockFleetApply(nullptr, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VEXOAutoBlockFleetApply(&e, 0, 0), -1);
    EXPECT_EQ(VEXOAutoBlockFleetApply(&e, 1, -1), -1);
    EXPECT_EQ(VEXOAutoBlockFleetApply(many.data(), 1001, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    // Filling the whole field leaves no end mark, so the library must stop at the array's size.
    // The fault is the entry's and not the call's: the call returns 0 and the entry reads INVALID.
    std::memset(e.entry, 'a', sizeof e.entry); // no terminator
    EXPECT_EQ(VEXOAutoBlockFleetApply(&e, 1, 0), 0);
    EXPECT_EQ(e.result, AUTOBLOCK_FLEET_INVALID);
}

} // namespace
