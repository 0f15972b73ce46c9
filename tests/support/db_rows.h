// Reading the block database's rows straight from SQLite, without the
// library, so tests see exactly what was stored; and putting a row in as a
// caller of the row calls does.
#ifndef VEXOTEST_DB_ROWS_H
#define VEXOTEST_DB_ROWS_H

#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace vexotest {

struct DbRow {
    std::string ip;
    int64_t recordTime;
    int64_t expireTime;
    int deny;
    std::string ipStd;
};

// Every row of AutoBlockIP ordered by IP; empty when the database is missing.
std::vector<DbRow> db_rows();

// The answer of PRAGMA integrity_check ("ok"), or why it could not be asked.
std::string integrity_check();

// A row to put in: the address in any numeric form, a deny entry unless deny
// is 0, recorded now unless given, never expiring unless expires is given.
struct NewRow {
    const char *address;
    int deny = 1;
    std::optional<int32_t> recorded{};
    int32_t expires = 0;
};

// Puts the row in with VEXOAutoBlockDBIPAdd (present and standard form, as
// the list operations store them), on db or on a handle of its own; a
// failure fails the test.
void put_row(const NewRow &row);
void put_row(sqlite3 *db, const NewRow &row);

} // namespace vexotest

#endif
