// The database floor shared by the benchmarks: one status lookup written
// straight against SQLite, with the same open, busy timeout, legacy-file stat
// and prepared SELECT as the library. Returns the row's Deny value, 2 without
// a row, -1 when the database cannot be opened.
#ifndef VEXO_BENCH_DB_FLOOR_H
#define VEXO_BENCH_DB_FLOOR_H

#include <benchmark/benchmark.h>
#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/paths.h"

inline int floor_status_lookup(const char *present)
{
    sqlite3 *db = nullptr;
    int status = -1;
    if (sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 3000);
        struct stat st;
        benchmark::DoNotOptimize(::stat(VEXO_LEGACY_DENY_PATH, &st));
        sqlite3_stmt *stmt = nullptr;
        static const char sql[] = "SELECT * FROM AutoBlockIP WHERE IP = @ip;";
        if (sqlite3_prepare_v2(db, sql, sizeof sql - 1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(stmt, 1, present, static_cast<int>(std::strlen(present)), SQLITE_STATIC) == SQLITE_OK)
            status = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 3) : 2;
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return status;
}

#endif
