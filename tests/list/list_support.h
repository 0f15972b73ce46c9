// Shared by the list tests: rows written straight into the block database
// (so their times are exact), row counts read back, and string lists.
#ifndef VEXOTEST_LIST_SUPPORT_H
#define VEXOTEST_LIST_SUPPORT_H

#include <initializer_list>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "sqlite_spy.h"
#include "support/sandbox.h"

namespace listtest {

struct Row {
    const char *ip; // present form
    int32_t recordTime;
    int32_t expireTime;
    int deny;
};

// Creates the database through the library, so it has the library's schema.
inline void create_db()
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    VEXOAutoBlockDBClose(db);
}

inline bool db_exists() { return ::access(VEXO_DB_PATH, F_OK) == 0; }

// A connection of the test's own, beside the library's.
class Raw {
public:
    Raw() { sqlite3_open_v2(VEXO_DB_PATH, &db_, SQLITE_OPEN_READWRITE, nullptr); }
    ~Raw() { sqlite3_close(db_); }
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;
    sqlite3 *get() const { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

inline void insert_rows(const std::vector<Row> &rows)
{
    Raw raw;
    for (const Row &r : rows) {
        char standard[46] = {};
        ASSERT_EQ(VEXOAutoBlockIPToStandardFormat(r.ip, standard, sizeof standard), 0) << r.ip;
        sqlite3_stmt *stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "REPLACE INTO AutoBlockIP VALUES(?, ?, ?, ?, ?);", -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, r.ip, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, r.recordTime);
        sqlite3_bind_int64(stmt, 3, r.expireTime);
        sqlite3_bind_int(stmt, 4, r.deny);
        sqlite3_bind_text(stmt, 5, standard, -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
}

// The row of one address: {recordTime, expireTime, deny}, or empty.
inline std::vector<int64_t> row_of(const std::string &ip)
{
    Raw raw;
    sqlite3_stmt *stmt = nullptr;
    std::vector<int64_t> out;
    if (sqlite3_prepare_v2(raw.get(), "SELECT RecordTime, ExpireTime, Deny FROM AutoBlockIP WHERE IP = ?;", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return out;
    sqlite3_bind_text(stmt, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW)
        out = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2)};
    sqlite3_finalize(stmt);
    return out;
}

inline int row_count()
{
    Raw raw;
    sqlite3_stmt *stmt = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(raw.get(), "SELECT COUNT(*) FROM AutoBlockIP;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
}

// A platform string list owned by the test.
class StringList {
public:
    StringList(std::initializer_list<const char *> items) : list_(VLIBCSzListAlloc(4))
    {
        for (const char *item : items)
            VLIBCSzListPush(&list_, item);
    }
    ~StringList() { VLIBCSzListFree(list_); }
    StringList(const StringList &) = delete;
    StringList &operator=(const StringList &) = delete;
    VLIBCSzList *get() const { return list_; }
    VLIBCSzList **out() { return &list_; }
    std::vector<std::string> items() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < list_->count; i++)
            out.emplace_back(VLIBCSzListGet(list_, i));
        return out;
    }

private:
    VLIBCSzList *list_;
};

// Fixture of the list tests: a clean sandbox and a quiet SQLite spy.
class ListTest : public vexotest::SandboxTest {
protected:
    void SetUp() override
    {
        vexotest::SandboxTest::SetUp();
        sqlspy::reset();
    }
    void TearDown() override
    {
        sqlspy::reset();
        vexotest::SandboxTest::TearDown();
    }
};

} // namespace listtest

#endif
