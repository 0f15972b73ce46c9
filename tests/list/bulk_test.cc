// Bulk add and delete: one transaction per call, and the attempts of deleted
// addresses cleared on every path.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "list_support.h"

namespace {

using listtest::ListTest;
using listtest::StringList;

// Narrowed to 32 bits because the list calls and the attempt records take their times in that
// width.
int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// The transaction commands a call ran, in order, without the transaction
// that adds what an older schema lacks (BEGIN IMMEDIATE to its end).
std::vector<std::string> frame()
{
    std::vector<std::string> out;
    bool upgrade = false;
    // An open upgrade swallows everything up to and including its own COMMIT or ROLLBACK. BEGIN
    // IMMEDIATE, COMMIT, BEGIN, COMMIT, VACUUM therefore comes out as BEGIN, COMMIT, VACUUM. The
    // texts are compared whole, so a transaction command spelled differently would drop out of the
    // frame.
    for (const auto &sql : sqlspy::executed()) {
        if (sql == "BEGIN IMMEDIATE")
            upgrade = true;
        else if (upgrade && (sql == "COMMIT" || sql == "ROLLBACK"))
            upgrade = false;
        else if (!upgrade && (sql == "BEGIN" || sql == "COMMIT" || sql == "ROLLBACK" || sql == "VACUUM"))
            out.push_back(sql);
    }
    return out;
}

using Frame = std::vector<std::string>;

// Attempt records of these addresses, all inside the window.
void write_attempts(std::initializer_list<const char *> ips)
{
    std::vector<AutoBlockEntry> records;
    // Five seconds back keeps a record recent without putting it in the future. Records keep the
    // order of the arguments, and a repeated address gives a repeated record.
    for (const char *ip : ips)
        records.push_back(vexotest::entry(now() - 5, ip));
    vexotest::write_records(VEXO_ATTEMPT_PATH, records);
}

TEST_F(ListTest, AddWritesEveryConvertibleItemInOneTransaction)
{
    StringList items{"10.0.0.1", "::ffff:10.0.0.2", "not-an-address", "2001:DB8::7"};
    // Taken ahead of the call so that the record time can be bracketed between this value and a
    // later now(); an exact comparison would fail whenever the second ticks over in between.
    int32_t before = now();
    ASSERT_EQ(VEXOAutoBlockIPListAdd(items.get(), before + 600, 1, 0), 0);
    EXPECT_EQ(frame(), (Frame{"BEGIN", "COMMIT"}));
    EXPECT_EQ(listtest::row_count(), 3);
    auto row = listtest::row_of("10.0.0.2");
    ASSERT_EQ(row.size(), 3u);
    EXPECT_GE(row[0], before);
    EXPECT_LE(row[0], now());
    EXPECT_EQ(row[1], before + 600);
    EXPECT_EQ(row[2], 1);
    EXPECT_EQ(listtest::row_of("2001:db8::7").size(), 3u);
    EXPECT_TRUE(vexotest::syslog_lines().empty()) << "skipped items are skipped silently";
}

// With flag 0 an existing row wins, even over a request for the other list, and none of its three
// values change. A nonzero flag overwrites it; 7 is used to show that the value need not be 1.
TEST_F(ListTest, ReplaceFlagDecidesWhetherAnAddressMovesBetweenLists)
{
    StringList allow{"10.0.0.5"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(allow.get(), 0, 0, 0), 0);
    auto original = listtest::row_of("10.0.0.5");

    StringList deny{"10.0.0.5"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(deny.get(), now() + 999, 1, 0), 0);
    EXPECT_EQ(listtest::row_of("10.0.0.5"), original) << "replace flag 0 keeps the allow row";
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.0.0.5"), AUTOBLOCK_STATUS_ALLOW);

    ASSERT_EQ(VEXOAutoBlockIPListAdd(deny.get(), now() + 999, 1, 7), 0);
    auto moved = listtest::row_of("10.0.0.5");
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[2], 1);
    EXPECT_EQ(VEXOAutoBlockIpStatus("10.0.0.5"), AUTOBLOCK_STATUS_DENY);
}

TEST_F(ListTest, SameAddressTwiceInOneListGivesOneRow)
{
    for (int replace : {0, 1}) {
        vexotest::reset_sandbox();
        StringList items{"10.0.0.7", "::ffff:10.0.0.7"};
        EXPECT_EQ(VEXOAutoBlockIPListAdd(items.get(), 0, 1, replace), 0) << replace;
        EXPECT_EQ(listtest::row_count(), 1) << replace;
    }
}

TEST_F(ListTest, BadDenyFlagRollsBackTheWholeList)
{
    listtest::create_db();
    listtest::insert_rows({{"10.9.9.9", now() - 100, now() - 10, 1}}); // expired, released inside the transaction
    StringList items{"10.0.0.1", "10.0.0.2"};
    EXPECT_EQ(VEXOAutoBlockIPListAdd(items.get(), 0, 2, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    // The flag 2 is refused only after BEGIN, when the expired row has already been released, so
    // the rollback has something to restore: a count of 0 would mean the release had survived the
    // failure.
    EXPECT_EQ(frame(), (Frame{"BEGIN", "ROLLBACK"}));
    EXPECT_EQ(listtest::row_count(), 1) << "the release of expired rows is rolled back too";

    // Neither text converts to an address, so no row is ever written with the bad flag and the
    // call succeeds.
    StringList names{"host.example", "1.2.3"};
    EXPECT_EQ(VEXOAutoBlockIPListAdd(names.get(), 0, 2, 0), 0) << "no convertible item, nothing to fail";
}

TEST_F(ListTest, FailedLaterInsertLeavesNothingOfTheList)
{
    listtest::create_db();
    StringList items{"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    sqlspy::fail_step("INSERT OR IGNORE INTO AutoBlockIP", 2, SQLITE_BUSY);
    EXPECT_EQ(VEXOAutoBlockIPListAdd(items.get(), 0, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_EQ(frame(), (Frame{"BEGIN", "ROLLBACK"}));
    EXPECT_EQ(listtest::row_count(), 0);
}

TEST_F(ListTest, EmptyListCommitsAndReleasesExpiredRows)
{
    listtest::create_db();
    // The first row expired ten seconds ago and is released. Expiry 0 means no expiry, so the
    // second stays and the count goes from 2 to 1.
    listtest::insert_rows({{"10.9.9.9", now() - 100, now() - 10, 1}, {"10.0.0.1", now(), 0, 1}});
    StringList none{};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(none.get(), 0, 1, 0), 0);
    EXPECT_EQ(frame(), (Frame{"BEGIN", "COMMIT"}));
    EXPECT_EQ(listtest::row_count(), 1);
    // Forgets the commands of the add, so the next frame holds those of the delete alone.
    sqlspy::reset();
    ASSERT_EQ(VEXOAutoBlockIPListDel(none.get()), 0);
    EXPECT_EQ(frame(), (Frame{"BEGIN", "COMMIT", "VACUUM"}));
}

TEST_F(ListTest, DeleteRemovesRowsOfBothListsAndClearsTheirAttempts)
{
    listtest::create_db();
    listtest::insert_rows({{"10.0.0.1", now(), 0, 1}, {"10.0.0.2", now(), 0, 0}, {"10.0.0.3", now(), 0, 1}});
    write_attempts({"10.0.0.1", "10.0.0.3", "10.0.0.2", "10.0.0.4"});
    StringList items{"10.0.0.1", "10.0.0.2", "10.0.0.4"}; // 10.0.0.4 has no row
    ASSERT_EQ(VEXOAutoBlockIPListDel(items.get()), 0);
    EXPECT_EQ(frame(), (Frame{"BEGIN", "COMMIT", "VACUUM"}));
    EXPECT_TRUE(listtest::row_of("10.0.0.1").empty());
    EXPECT_TRUE(listtest::row_of("10.0.0.2").empty());
    EXPECT_EQ(listtest::row_of("10.0.0.3").size(), 3u);
    EXPECT_EQ(vexotest::attempt_ips(), (std::vector<std::string>{"10.0.0.3"}));
    EXPECT_TRUE(vexotest::syslog_lines().empty());
}

// Attempts are recorded in present form: a delete in any other spelling of
// the address clears them as well as the row.
TEST_F(ListTest, DeleteInAnotherSpellingClearsTheAttempts)
{
    listtest::create_db();
    listtest::insert_rows({{"10.0.0.1", now(), 0, 1}, {"2001:db8::1", now(), 0, 1}});
    write_attempts({"10.0.0.1", "2001:db8::1", "10.0.0.1"});
    StringList items{"::ffff:10.0.0.1", "2001:DB8:0::1"};
    ASSERT_EQ(VEXOAutoBlockIPListDel(items.get()), 0);
    EXPECT_TRUE(listtest::row_of("10.0.0.1").empty());
    EXPECT_TRUE(listtest::row_of("2001:db8::1").empty());
    EXPECT_EQ(vexotest::attempt_ips(), std::vector<std::string>{});
}

TEST_F(ListTest, DeleteTypeRemovesOnlyRowsOfThatTypeAndReportsThemAsGiven)
{
    listtest::create_db();
    listtest::insert_rows({{"10.0.0.5", now(), 0, 0}, {"10.0.0.6", now(), 0, 1}});
    vexotest::fake::set_lookup_failure("bogus"); // the reset resolves every item
    StringList items{"::ffff:10.0.0.5", "10.0.0.6", "bogus"};
    // The entry already present shows that the call appends to the caller's list and does not
    // replace its contents.
    StringList deleted{"kept"};

    ASSERT_EQ(VEXOAutoBlockIPListDelType(1, items.get(), deleted.out()), 0);
    EXPECT_TRUE(vexotest::syslog_contains("(Skip) delete rule : type=1, IP=::ffff:10.0.0.5 "));
    EXPECT_EQ(listtest::row_of("10.0.0.5").size(), 3u) << "the allow row stays";
    EXPECT_TRUE(listtest::row_of("10.0.0.6").empty());
    EXPECT_EQ(deleted.items(), (std::vector<std::string>{"kept", "10.0.0.6"}));

    ASSERT_EQ(VEXOAutoBlockIPListDelType(0, items.get(), deleted.out()), 0);
    EXPECT_TRUE(listtest::row_of("10.0.0.5").empty());
    EXPECT_EQ(deleted.items(), (std::vector<std::string>{"kept", "10.0.0.6", "::ffff:10.0.0.5"}));
}

TEST_F(ListTest, DeletedItemsStayListedWhenALaterItemFails)
{
    listtest::create_db();
    listtest::insert_rows({{"10.0.0.1", now(), 0, 1}, {"10.0.0.2", now(), 0, 1}});
    StringList items{"10.0.0.1", "10.0.0.2"};
    StringList deleted{};
    vexotest::fake::fail_nth(vexotest::fake::Kind::ListPush, 2);
    EXPECT_EQ(VEXOAutoBlockIPListDelType(1, items.get(), deleted.out()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ips_del_type.cc");
    EXPECT_TRUE(vexotest::syslog_contains("Failed to push IP into DelList [0x0200 double.cc:"));
    EXPECT_EQ(frame(), (Frame{"BEGIN", "ROLLBACK"}));
    EXPECT_EQ(deleted.items(), (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(listtest::row_count(), 2) << "both rows are back";
}

TEST_F(ListTest, FailedDeleteStillClearsAttempts)
{
    listtest::create_db();
    listtest::insert_rows({{"10.0.0.1", now(), 0, 1}});
    write_attempts({"10.0.0.1", "10.0.0.2"});
    StringList items{"10.0.0.1"};
    sqlspy::fail_step("DELETE FROM AutoBlockIP WHERE ExpireTime", 1, SQLITE_BUSY); // the release fails
    EXPECT_EQ(VEXOAutoBlockIPListDel(items.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_EQ(frame(), (Frame{"BEGIN", "ROLLBACK"}));
    EXPECT_EQ(listtest::row_of("10.0.0.1").size(), 3u);
    EXPECT_EQ(vexotest::attempt_ips(), (std::vector<std::string>{"10.0.0.2"}));
}

// The argument failures of the deletes clear the attempts too, touch no
// database, and keep their own reason although the reset of an item fails.
TEST_F(ListTest, DeleteArgumentFailuresClearAttemptsAndKeepTheirReason)
{
    write_attempts({"10.0.0.1", "10.0.0.2"});
    vexotest::fake::set_lookup_failure("unresolvable.example");
    StringList items{"10.0.0.1", "unresolvable.example"};
    StringList deleted{};
    VLIBCSzList *none = nullptr;
    struct {
        // The last two cases differ: one passes no pointer at all, the other a valid pointer to a
        // list that is NULL. Both are bad parameters.
        const char *what;
        int type;
        VLIBCSzList **deleted;
    } cases[] = {{"type 2", 2, deleted.out()}, {"type -1", -1, deleted.out()}, {"no deleted list", 1, nullptr},
                 {"deleted list pointer holds NULL", 1, &none}};
    for (const auto &c : cases) {
        write_attempts({"10.0.0.1", "10.0.0.2"});
        EXPECT_EQ(VEXOAutoBlockIPListDelType(c.type, items.get(), c.deleted), -1) << c.what;
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS) << c.what;
        // The failed lookup of the second item must not replace the error set for the argument, so
        // both the code and the file that raised it are checked.
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ips_del_type.cc") << c.what;
        EXPECT_EQ(vexotest::attempt_ips(), (std::vector<std::string>{"10.0.0.2"})) << c.what;
    }
    EXPECT_TRUE(deleted.items().empty());
    EXPECT_FALSE(listtest::db_exists());

    EXPECT_EQ(VEXOAutoBlockIPListDel(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VEXOAutoBlockIPListAdd(nullptr, 0, 1, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VEXOAutoBlockIPListDelType(1, nullptr, deleted.out()), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_FALSE(listtest::db_exists());
}

} // namespace
