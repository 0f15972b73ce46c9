// Open, one status lookup and close of the block database with 100 000 rows:
// what every access decision pays. The floor is the same work written
// directly against SQLite: open, busy timeout, the stat that finds no legacy
// deny file, the prepared SELECT, close.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "db_floor.h"
#include "vexoautoblock.h"

namespace {

constexpr int kRows = 100000;
constexpr const char *kProbe = "10.0.195.80"; // row 50 000, in the middle

std::string address(int i)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return buf;
}

// A fresh database of kRows deny rows, made once per process.
void prepare_database()
{
    static bool done = [] {
        if (std::strlen(VEXO_ROOT_DIR) == 0) {
            std::fprintf(stderr, "bench_db needs a sandbox build\n");
            std::exit(1);
        }
        ::mkdir(VEXO_ROOT_DIR, 0755);
        ::mkdir(VEXO_ROOT_DIR "/etc", 0755);
        ::unlink(VEXO_DB_PATH);
        ::unlink(VEXO_LEGACY_DENY_PATH);
        sqlite3 *db = nullptr;
        if (VEXOAutoBlockDBOpen(&db) != 0)
            std::exit(1);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kRows; i++) {
            std::string ip = address(i);
            char standard[46];
            VEXOAutoBlockIPToStandardFormat(ip.c_str(), standard, sizeof standard);
            if (VEXOAutoBlockDBIPAdd(db, ip.c_str(), standard, 1000 + i, 0, 1, 0) != 0)
                std::exit(1);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        VEXOAutoBlockDBClose(db);
        return true;
    }();
    (void)done;
}

int library()
{
    sqlite3 *db = nullptr;
    int status = -1;
    if (VEXOAutoBlockDBOpen(&db) == 0)
        status = VEXOAutoBlockDbIpStatus(db, kProbe);
    VEXOAutoBlockDBClose(db);
    return status;
}

int floor_sqlite() { return floor_status_lookup(kProbe); }

// Library and floor alternate within one loop, so drift of the machine hits
// both alike; the reported time is the library's.
void BM_OpenStatusClose(benchmark::State &state)
{
    prepare_database();
    using clock = std::chrono::steady_clock;
    double lib = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(library());
        auto t1 = clock::now();
        benchmark::DoNotOptimize(floor_sqlite());
        auto t2 = clock::now();
        double l = std::chrono::duration<double>(t1 - t0).count();
        lib += l;
        floor += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(l);
    }
    if (library() != AUTOBLOCK_STATUS_DENY || floor_sqlite() != AUTOBLOCK_STATUS_DENY)
        state.SkipWithError("the probe address is not denied");
    state.counters["floor_us"] = benchmark::Counter(floor * 1e6 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = floor > 0 ? lib / floor : 0;
}
BENCHMARK(BM_OpenStatusClose)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
