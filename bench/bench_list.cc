// One page of 50 rows of a deny list of 100 000 and of 1 000 000 rows, in
// every order, with and without a match text. The floor is the same page
// written the best way on the same indexed database, straight on SQLite: open
// with the busy timeout, release of expired rows, an exact count (with LIKE
// only when there is a match text), the page into an array of 50 rows,
// close. The counter "ratio" is the library's time over the floor's, both
// timed in turns in the same process.
//
// The databases are built once and kept in the build tree beside this
// program (list_<rows>.db). The smoke run (--benchmark_min_time=0.01) uses a
// tenth of the rows and skips the 1 000 000-row cases.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

#include "core/paths.h"
#include "list/list_statements.h"
#include "vexoautoblock.h"
#include "smoke_run.h"

namespace {

constexpr int kStart = 500;
int startRow = kStart; // 0 in the smoke run, whose small list has fewer matches
constexpr int kLimit = 50;
constexpr const char *kMatch = "1.2";
bool smoke = false;

// The cached copy of a database of `rows` rows, in the build tree.
std::string cached(int rows) { return std::string(BENCH_CACHE_DIR "/list_") + std::to_string(rows) + ".db"; }

// Builds a deny list of `rows` addresses 10.x.y.z with distinct record times,
// one in ten never expiring, the others expiring over the next days; the
// library's first list query then adds its indexes and counts.
bool build(int rows)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(VEXO_DB_PATH).parent_path(), ec);
    std::filesystem::remove(VEXO_DB_PATH, ec);
    std::filesystem::remove(VEXO_SNAPSHOT_PATH, ec);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return false;
    sqlite3_exec(db,
                 "BEGIN;CREATE TABLE IF NOT EXISTS AutoBlockIP(IP varchar(50) PRIMARY KEY,RecordTime date NOT "
                 "NULL,ExpireTime date NOT NULL,Deny boolean NOT NULL,IPStd varchr(50) NOT NULL);CREATE INDEX IF NOT "
                 "EXISTS result_expiretime_idx ON AutoBlockIP(ExpireTime);CREATE INDEX IF NOT EXISTS result_deny_idx "
                 "ON AutoBlockIP(Deny);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO AutoBlockIP VALUES(?, ?, ?, 1, ?);", -1, &stmt, nullptr);
    const auto now = static_cast<int64_t>(std::time(nullptr));
    for (int i = 0; i < rows; i++) {
        char ip[46], standard[46];
        std::snprintf(ip, sizeof ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        VEXOAutoBlockIPToStandardFormat(ip, standard, sizeof standard);
        sqlite3_bind_text(stmt, 1, ip, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, now - i);
        // Expiries a year out, so no row runs out while the cache is kept.
        sqlite3_bind_int64(stmt, 3, i % 10 == 0 ? 0 : now + 365 * 86400LL + (i * 7919LL) % 864000);
        sqlite3_bind_text(stmt, 4, standard, -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    ::chmod(VEXO_DB_PATH, 0600);
    AutoBlockIPInfo *page = nullptr;
    int32_t count = 0, total = 0;
    ok = ok && VEXOAutoBlockIPListGet(1, 0, 1, nullptr, 0, 0, &page, &count, &total) == 0 && total == rows;
    VEXOAutoBlockIPInfoFree(page);
    std::filesystem::copy_file(VEXO_DB_PATH, cached(rows), std::filesystem::copy_options::overwrite_existing, ec);
    return ok && !ec;
}

// Puts the database of `rows` rows at the database path, from the cache
// when it holds one whose rows have not run out.
bool populate(int rows)
{
    static int current = 0;
    if (current == rows)
        return true;
    current = 0;
    std::error_code ec;
    const auto age = std::filesystem::last_write_time(cached(rows), ec);
    const bool fresh = !ec && std::filesystem::file_time_type::clock::now() - age < std::chrono::hours(24 * 300);
    if (fresh) {
        std::filesystem::remove(VEXO_SNAPSHOT_PATH, ec);
        std::filesystem::copy_file(cached(rows), VEXO_DB_PATH, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec)
            return false;
    } else if (!build(rows)) {
        return false;
    }
    current = rows;
    return true;
}

// No order takes no direction word.
uint32_t direction_of(int order)
{
    return order == AUTOBLOCK_ORDER_NONE ? AUTOBLOCK_DIRECTION_NONE : AUTOBLOCK_DIRECTION_ASC;
}

// The same statements (the page's text is the library's own), directly
// against SQLite. Returns the rows read.
int floor_page(int order, const char *match)
{
    const bool filtered = match != nullptr;
    char listSql[1024];
    if (!vexo::list::page_sql(static_cast<uint32_t>(order), direction_of(order), filtered, listSql))
        return -1;
    char pattern[1024];
    std::snprintf(pattern, sizeof pattern, "%%%s%%", filtered ? match : "");

    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 3000);

    sqlite3_stmt *release = nullptr;
    sqlite3_prepare_v2(db,
                       "DELETE FROM AutoBlockIP WHERE ExpireTime < MIN(@time, 0) OR (ExpireTime > 0 AND ExpireTime "
                       "< @time);",
                       -1, &release, nullptr);
    sqlite3_bind_int64(release, 1, static_cast<int64_t>(std::time(nullptr)));
    sqlite3_step(release);
    sqlite3_finalize(release);

    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(db,
                       filtered ? vexo::list::kCountSql : "SELECT COUNT(*) FROM AutoBlockIP WHERE Deny == @deny;",
                       -1, &count, nullptr);
    sqlite3_bind_int(count, sqlite3_bind_parameter_index(count, "@deny"), 1);
    if (filtered)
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
    sqlite3_bind_int(list, sqlite3_bind_parameter_index(list, "@start"), startRow);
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

int library_page(int order, const char *match)
{
    AutoBlockIPInfo *rows = nullptr;
    int32_t count = 0, total = 0;
    if (VEXOAutoBlockIPListGet(1, startRow, kLimit, match, static_cast<uint32_t>(order), direction_of(order), &rows,
                               &count, &total) < 0)
        return -1;
    benchmark::DoNotOptimize(rows);
    VEXOAutoBlockIPInfoFree(rows);
    return count;
}

// range(0): order code; range(1): 1 with the match text; range(2): rows.
void BM_ListPage(benchmark::State &state)
{
    // The smoke run only shows that every case runs: a tenth of the rows.
    const int rows = static_cast<int>(state.range(2)) / (smoke ? 10 : 1);
    if (smoke && rows > 10000) {
        state.SkipWithError("the 1 000 000-row database is built only outside the smoke run");
        return;
    }
    if (!populate(rows)) {
        state.SkipWithError("cannot build the deny list");
        return;
    }
    const int order = static_cast<int>(state.range(0));
    const char *match = state.range(1) != 0 ? kMatch : nullptr;
    if (library_page(order, match) != kLimit || floor_page(order, match) != kLimit) {
        state.SkipWithError("page is not full");
        return;
    }
    using Clock = std::chrono::steady_clock;
    double library = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int got = library_page(order, match);
        auto t1 = Clock::now();
        int want = floor_page(order, match);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(got + want);
        double lib = std::chrono::duration<double>(t1 - t0).count();
        library += lib;
        floor += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(lib);
    }
    state.counters["lib_ms"] = benchmark::Counter(library * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["floor_ms"] = benchmark::Counter(floor * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = floor > 0 ? library / floor : 0;
}

void list_cases(benchmark::internal::Benchmark *b)
{
    for (int rows : {100000, 1000000}) {
        for (int order : {AUTOBLOCK_ORDER_IPSTD, AUTOBLOCK_ORDER_RECORDTIME, AUTOBLOCK_ORDER_EXPIRETIME,
                          AUTOBLOCK_ORDER_NONE})
            b->Args({order, 0, rows});
        for (int order : {AUTOBLOCK_ORDER_IPSTD, AUTOBLOCK_ORDER_EXPIRETIME})
            b->Args({order, 1, rows});
    }
}

BENCHMARK(BM_ListPage)->ArgNames({"order", "match", "rows"})->Apply(list_cases)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    smoke = smoke_run(argc, argv);
    if (smoke)
        startRow = 0;
    return run_benchmarks(argc, argv);
}
