// One page of 50 rows of a deny list of 100 000 rows, ordered by address and
// by expire time, with and without a match text. The floor runs the same
// statements on a connection of its own: open with the busy timeout, release
// of expired rows, count, page into an array of 50 rows, close. The counter
// "ratio" is the library's time over the floor's, both timed in turns in
// the same process.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <string>

#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

constexpr int kRows = 100000;
constexpr int kStart = 500;
constexpr int kLimit = 50;
constexpr const char *kMatch = "1.2";

// Builds the deny list once: 100 000 addresses 10.x.y.z with distinct record
// times, one in ten never expiring, the others expiring over the next days.
bool populate()
{
    static bool done = false;
    static bool ok = false;
    if (done)
        return ok;
    done = true;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(VEXO_DB_PATH).parent_path(), ec);
    std::filesystem::remove(VEXO_DB_PATH, ec);
    sqlite3 *db = nullptr;
    if (VEXOAutoBlockDBOpen(&db) < 0)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO AutoBlockIP VALUES(?, ?, ?, 1, ?);", -1, &stmt, nullptr);
    const auto now = static_cast<int64_t>(std::time(nullptr));
    for (int i = 0; i < kRows; i++) {
        char ip[46], standard[46];
        std::snprintf(ip, sizeof ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        VEXOAutoBlockIPToStandardFormat(ip, standard, sizeof standard);
        sqlite3_bind_text(stmt, 1, ip, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, now - i);
        sqlite3_bind_int64(stmt, 3, i % 10 == 0 ? 0 : now + 86400 + (i * 7919LL) % 864000);
        sqlite3_bind_text(stmt, 4, standard, -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    VEXOAutoBlockDBClose(db);
    return ok;
}

const char *orderClause(int order)
{
    return order == AUTOBLOCK_ORDER_IPSTD
               ? "ORDER BY IPSTD"
               : "ORDER BY CASE WHEN EXPIRETIME = 0 THEN 9223372036854775808 ELSE EXPIRETIME END";
}

// The same statements, directly against SQLite. Returns the rows read.
int floorPage(int order, const char *match)
{
    const bool filtered = match != nullptr;
    char listSql[1024];
    std::snprintf(listSql, sizeof listSql, "%s %s %s %s %s;", "SELECT * FROM AutoBlockIP WHERE Deny == @deny",
                  filtered ? "AND IP LIKE @match" : "", orderClause(order), "ASC", "LIMIT @start,@limit");
    char pattern[1024];
    std::snprintf(pattern, sizeof pattern, "%%%s%%", filtered ? match : "");

    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 3000);

    sqlite3_stmt *release = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM AutoBlockIP WHERE ExpireTime < @time AND ExpireTime != 0;", 69, &release,
                       nullptr);
    sqlite3_bind_int64(release, 1, static_cast<int64_t>(std::time(nullptr)));
    sqlite3_step(release);
    sqlite3_finalize(release);

    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM AutoBlockIP WHERE Deny == @deny AND IP LIKE @match;", 72, &count,
                       nullptr);
    sqlite3_bind_int(count, sqlite3_bind_parameter_index(count, "@deny"), 1);
    sqlite3_bind_text(count, sqlite3_bind_parameter_index(count, "@match"), pattern,
                      static_cast<int>(std::strlen(pattern)), SQLITE_STATIC);
    sqlite3_step(count);
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));

    sqlite3_stmt *list = nullptr;
    sqlite3_prepare_v2(db, listSql, static_cast<int>(std::strlen(listSql)), &list, nullptr);
    sqlite3_bind_int(list, sqlite3_bind_parameter_index(list, "@deny"), 1);
    if (filtered)
        sqlite3_bind_text(list, sqlite3_bind_parameter_index(list, "@match"), pattern,
                          static_cast<int>(std::strlen(pattern)), SQLITE_STATIC);
    sqlite3_bind_int(list, sqlite3_bind_parameter_index(list, "@start"), kStart);
    sqlite3_bind_int(list, sqlite3_bind_parameter_index(list, "@limit"), kLimit);
    auto *rows = static_cast<AutoBlockIPInfo *>(std::calloc(kLimit, sizeof(AutoBlockIPInfo)));
    int read = 0;
    while (read < kLimit && sqlite3_step(list) == SQLITE_ROW) {
        AutoBlockIPInfo &row = rows[read++];
        const auto *ip = reinterpret_cast<const char *>(sqlite3_column_text(list, 0));
        std::snprintf(row.ip, sizeof row.ip, "%s", ip != nullptr ? ip : "");
        row.recordTime = static_cast<int32_t>(sqlite3_column_int64(list, 1));
        row.expireTime = static_cast<int32_t>(sqlite3_column_int64(list, 2));
    }
    benchmark::DoNotOptimize(rows);
    std::free(rows);
    sqlite3_finalize(list);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return read;
}

int libraryPage(int order, const char *match)
{
    AutoBlockIPInfo *rows = nullptr;
    int32_t count = 0, total = 0;
    if (VEXOAutoBlockIPListGet(1, kStart, kLimit, match, static_cast<uint32_t>(order), AUTOBLOCK_DIRECTION_ASC, &rows,
                               &count, &total) < 0)
        return -1;
    benchmark::DoNotOptimize(rows);
    VEXOAutoBlockIPInfoFree(rows);
    return count;
}

// range(0): order code; range(1): 1 with the match text.
void BM_ListPage(benchmark::State &state)
{
    if (!populate()) {
        state.SkipWithError("cannot build the deny list");
        return;
    }
    const int order = static_cast<int>(state.range(0));
    const char *match = state.range(1) != 0 ? kMatch : nullptr;
    if (libraryPage(order, match) != kLimit || floorPage(order, match) != kLimit) {
        state.SkipWithError("page is not full");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double library = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int got = libraryPage(order, match);
        auto t1 = Clock::now();
        int want = floorPage(order, match);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(got + want);
        double lib = std::chrono::duration<double>(t1 - t0).count();
        library += lib;
        floor += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(lib);
    }
    state.counters["floor_us"] =
        benchmark::Counter(floor * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = floor > 0 ? library / floor : 0;
}

BENCHMARK(BM_ListPage)
    ->ArgNames({"order", "match"})
    ->Args({AUTOBLOCK_ORDER_IPSTD, 0})
    ->Args({AUTOBLOCK_ORDER_IPSTD, 1})
    ->Args({AUTOBLOCK_ORDER_EXPIRETIME, 0})
    ->Args({AUTOBLOCK_ORDER_EXPIRETIME, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
