// Why an entry is there: every writer stores the entry's origin in the
// transaction of the entry, and the origin leaves with it.
#include <optional>
#include <sqlite3.h>
#include <string>

#include "list_support.h"

using namespace vexotest;
using listtest::Raw;
using listtest::StringList;

namespace {

// One stored origin, read straight from the table; kind -1 when there is none.
struct Stored {
    int kind = -1;
    std::optional<std::string> service;
    std::optional<int64_t> failures, uid;
    std::optional<std::string> node;
    std::optional<int64_t> prefix, counted;
    int privileged = -1;
};

std::optional<int64_t> int_column(sqlite3_stmt *st, int col)
{
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(st, col);
}

std::optional<std::string> text_column(sqlite3_stmt *st, int col)
{
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
        return std::nullopt;
    return reinterpret_cast<const char *>(sqlite3_column_text(st, col));
}

Stored origin_of(const std::string &entry)
{
    Raw raw;
    sqlite3_stmt *st = nullptr;
    Stored s;
    EXPECT_EQ(sqlite3_prepare_v2(raw.get(),
                                 "SELECT Kind,Service,Failures,Uid,Node,Prefix,Counted,Privileged "
                                 "FROM AutoBlockOrigin WHERE Entry = ?",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, entry.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
        s = {sqlite3_column_int(st, 0), text_column(st, 1), int_column(st, 2), int_column(st, 3),
             text_column(st, 4), int_column(st, 5), int_column(st, 6), sqlite3_column_int(st, 7)};
    sqlite3_finalize(st);
    return s;
}

int origin_rows()
{
    Raw raw;
    sqlite3_stmt *st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(raw.get(), "SELECT count(*) FROM AutoBlockOrigin", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

// What the library must store as the login uid of this process.
std::optional<int64_t> own_login_uid()
{
    std::string text = read_file("/proc/self/loginuid");
    if (text.empty() || std::stoll(text) == 4294967295LL)
        return std::nullopt;
    return std::stoll(text);
}

constexpr const char *kNet24 = "net:00000000000000000000FFFFC6336400/120"; // 198.51.100.0/24

class OriginTest : public listtest::ListTest {};

TEST_F(OriginTest, CountedBlockIsAutomaticWithServiceAndFailures)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.7", "sshd"), 0);
    Stored s = origin_of("192.0.2.7");
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(s.service, "sshd");
    EXPECT_EQ(s.failures, 3);
    EXPECT_EQ(s.privileged, 1);
    EXPECT_EQ(s.uid, std::nullopt);
}

TEST_F(OriginTest, NetworkBlockNamesItsPrefixAndAddressesCounted)
{
    write_settings_text("autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n"
                        "autoblock_ipv4_prefix=24\nautoblock_ipv6_prefix=64\n");
    for (const char *a : {"198.51.100.1", "198.51.100.2", "198.51.100.1"})
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService(a, "ftpd"), 0);
    Stored s = origin_of(kNet24);
    EXPECT_EQ(s.kind, 4);
    EXPECT_EQ(s.prefix, 24);
    EXPECT_EQ(s.counted, 2);
    EXPECT_EQ(s.failures, 3);
    EXPECT_EQ(s.service, "ftpd");
}

// Every change through the C API is manual, with the caller's login uid.
TEST_F(OriginTest, ChangesThroughTheApiAreManualWithTheLoginUid)
{
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.1", "webui"), 0);
    StringList list{"192.0.2.2", "2001:db8::2"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(list.get(), 0, 0, 0), 0);
    StringList nets{"198.51.100.0/24", "192.0.2.3"};
    ASSERT_EQ(VEXOAutoBlockNetListAdd(nets.get(), 0, 1), 0);
    for (const char *entry : {"192.0.2.1", "192.0.2.2", "2001:db8::2", kNet24, "192.0.2.3"}) {
        Stored s = origin_of(entry);
        EXPECT_EQ(s.kind, 2) << entry;
        EXPECT_EQ(s.uid, own_login_uid()) << entry;
    }
    EXPECT_EQ(origin_of("192.0.2.1").service, "webui");
}

TEST_F(OriginTest, FleetApplyStoresFleetAndKeepsALocalOrigin)
{
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("192.0.2.9", nullptr), 0); // local, one day
    AutoBlockFleetEntry e[2] = {};
    std::snprintf(e[0].entry, sizeof e[0].entry, "192.0.2.8");
    std::snprintf(e[1].entry, sizeof e[1].entry, "192.0.2.9");
    ASSERT_EQ(VEXOAutoBlockFleetApply(e, 2, 0), 0);
    EXPECT_EQ(e[1].result, AUTOBLOCK_FLEET_EXTENDED);
    EXPECT_EQ(origin_of("192.0.2.8").kind, 3);
    EXPECT_EQ(origin_of("192.0.2.9").kind, 2);
}

// An entry that stays (insert-or-ignore) keeps its origin; one that leaves
// takes it along, by whatever path it leaves; a row written outside the
// library shows no former entry's origin.
TEST_F(OriginTest, OriginLivesAndLeavesWithItsEntry)
{
    StringList manual{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(manual.get(), 0, 1, 0), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd"), 0);
    EXPECT_EQ(origin_of("192.0.2.1").kind, 2);

    StringList gone{"192.0.2.2"};
    ASSERT_EQ(VEXOAutoBlockIPListDel(gone.get()), 0);
    StringList deny{"192.0.2.3"};
    StringList deleted{};
    ASSERT_EQ(VEXOAutoBlockIPListDelType(1, deny.get(), deleted.out()), 0);
    listtest::insert_rows({{"192.0.2.4", 1, 0, 1}});
    EXPECT_EQ(origin_of("192.0.2.2").kind, -1);
    EXPECT_EQ(origin_of("192.0.2.3").kind, -1);
    EXPECT_EQ(origin_of("192.0.2.4").kind, -1);

    StringList nets{"198.51.100.0/24"};
    ASSERT_EQ(VEXOAutoBlockNetListAdd(nets.get(), 0, 1), 0);
    ASSERT_EQ(VEXOAutoBlockNetListDel(nets.get()), 0);
    EXPECT_EQ(origin_of(kNet24).kind, -1);

    // Expired: released by the next writer.
    StringList old{"192.0.2.5"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(old.get(), 1000, 1, 0), 0);
    StringList other{"192.0.2.6"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(other.get(), 0, 1, 0), 0);
    EXPECT_EQ(origin_of("192.0.2.5").kind, -1);
    EXPECT_EQ(origin_rows(), 2); // 192.0.2.1 and 192.0.2.6
}

// A database made before origins gets them on its first write; a step run
// again over a partial set (a trigger dropped by hand) drops the origins of
// entries that left meanwhile.
TEST_F(OriginTest, OlderDatabaseGainsOriginsOnItsFirstWrite)
{
    listtest::create_db();
    auto exec = [](const char *sql) {
        Raw raw;
        ASSERT_EQ(sqlite3_exec(raw.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };
    exec("DROP TRIGGER autoblock_origin_ip_insert; DROP TRIGGER autoblock_origin_ip_delete;"
         "DROP TRIGGER autoblock_origin_net_insert; DROP TRIGGER autoblock_origin_net_delete;"
         "DROP TABLE AutoBlockOrigin;");
    StringList first{"192.0.2.77"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(first.get(), 0, 1, 0), 0);
    EXPECT_EQ(origin_of("192.0.2.77").kind, 2);

    exec("DROP TRIGGER autoblock_origin_ip_delete; DELETE FROM AutoBlockIP WHERE IP = '192.0.2.77';");
    StringList next{"192.0.2.1"};
    ASSERT_EQ(VEXOAutoBlockIPListAdd(next.get(), 0, 1, 0), 0);
    EXPECT_EQ(origin_of("192.0.2.1").kind, 2);
    EXPECT_EQ(origin_rows(), 1);
}

} // namespace
