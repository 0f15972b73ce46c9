// Reading the block database's rows straight from SQLite, without the
// library, so tests see exactly what was stored.
#ifndef VEXOTEST_DB_ROWS_H
#define VEXOTEST_DB_ROWS_H

#include <cstdint>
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

} // namespace vexotest

#endif
