// The entry text of a network as the triggers build it in SQL and as the
// library's own statements build it in C++: one name, or the origins and the
// change log would miss the rows they refer to.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>

#include "calls/cidr.h"
#include "db/entry_origin.h"
#include "db/entry_text.h"

namespace {

std::string sql_entry(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, "SELECT " VEXO_NET_ENTRY("AutoBlockNet") " FROM AutoBlockNet", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return text;
}

TEST(EntryText, SqlAndLibraryNameANetworkAlike)
{
    for (const char *cidr : {"198.51.100.0/24", "10.0.0.0/8", "2001:db8:1:2::/64", "2001:db8::7/128", "::/16"}) {
        vexo::net::Network network;
        ASSERT_EQ(vexo::net::parse_cidr(cidr, &network), vexo::net::CidrError::None) << cidr;
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE AutoBlockNet(First blob, Prefix integer)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt *put = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO AutoBlockNet VALUES(?1, ?2)", -1, &put, nullptr), SQLITE_OK);
        sqlite3_bind_blob(put, 1, network.first.data(), static_cast<int>(network.first.size()), SQLITE_STATIC);
        sqlite3_bind_int(put, 2, network.prefix);
        EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
        sqlite3_finalize(put);
        EXPECT_EQ(sql_entry(db), vexo::origin_entry(network)) << cidr;
        sqlite3_close(db);
    }
}

} // namespace
