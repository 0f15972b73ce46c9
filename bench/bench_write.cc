// Writes on deny lists of 10 000 and 1 000 000 rows: single adds
// (VEXOAutoBlockIPListAdd of one address) and automatic blocks
// (VEXOAutoBlockIPAddWithService), each beside the same write with the lists
// snapshot left out (a directory stands at the snapshot's path, so no writer
// can keep one there). The two kinds alternate write by write in one run, so
// drift of the machine hits both alike. Reported: the median, the 99th
// percentile and the longest write of each, the writes over 250 ms, and the
// ratios of median and p99 to the snapshot-less writes.
//
// AutoBlockVsSqlite: the automatic block of a new address on a small list
// beside the same insert-and-commit written straight on SQLite on the same
// database (so the same triggers fire): open, busy timeout, BEGIN, the
// insert, COMMIT, close.
//
// Rebuild: the one write that builds the snapshot whole (after it was
// removed) at 1 000 000 rows, in a child of its own: its time against a
// plain read of every row (floor_ms, the part no rebuild can skip) and the
// memory it added at its peak (peak_added_mb).
//
// The smoke run (--benchmark_min_time=0.01) writes 10 times on 1 000 rows;
// BENCH_WRITES sets the number of writes of each kind otherwise.
#include <algorithm>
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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "platform/vexocore.h"
#include "smoke_run.h"
#include "vexoautoblock.h"

namespace {

using Clock = std::chrono::steady_clock;
bool smoke = false;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string row_address(long i)
{
    char text[46];
    std::snprintf(text, sizeof text, "10.%ld.%ld.%ld", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return text;
}

// Addresses no row holds yet: 172.16/12 onwards.
std::string new_address(long i)
{
    char text[46];
    std::snprintf(text, sizeof text, "172.%ld.%ld.%ld", 16 + ((i >> 16) & 15), (i >> 8) & 255, i & 255);
    return text;
}

// The sandbox, the settings and a database of `rows` deny rows written
// straight on SQLite; then one block through the library, which adds what
// the schema lacks and leaves the snapshot. Empty on success, else why not.
std::string prepare(long rows)
{
    if (std::string(VEXO_ROOT_DIR).empty())
        return "benchmarks run only against a sandbox root";
    if (::geteuid() != 0)
        return "needs root: the database and the snapshot are root's";
    for (const char *dir : {"/etc", "/tmp", "/var", "/var/log", "/var/log/vexo"})
        ::mkdir((std::string(VEXO_ROOT_DIR) + dir).c_str(), 0755);
    if (std::FILE *f = std::fopen(VEXO_CONF_PATH, "we")) {
        std::fputs("autoblock_attempts=\"3\"\nautoblock_attempt_minutes=\"10\"\nautoblock_expire_days=\"1\"\n", f);
        std::fclose(f);
    }
    std::error_code ec;
    std::filesystem::remove_all(VEXO_SNAPSHOT_PATH, ec);
    std::filesystem::remove(VEXO_DB_PATH, ec);
    ::unlink(VEXO_LEGACY_DENY_PATH);
    sqlite3 *db = nullptr;
    if (VEXOAutoBlockDBOpen(&db) < 0)
        return "cannot create the database";
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO AutoBlockIP VALUES(?, ?, ?, 1, ?);", -1, &stmt, nullptr);
    const auto now = static_cast<int64_t>(std::time(nullptr));
    for (long i = 0; i < rows; i++) {
        std::string ip = row_address(i);
        char standard[46];
        VEXOAutoBlockIPToStandardFormat(ip.c_str(), standard, sizeof standard);
        sqlite3_bind_text(stmt, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, now);
        sqlite3_bind_int64(stmt, 3, now + 365 * 86400LL);
        sqlite3_bind_text(stmt, 4, standard, -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    VEXOAutoBlockDBClose(db);
    ok = ok && VEXOAutoBlockIPAddWithService("192.0.2.77", "bench") == 0;
    return ok ? "" : "cannot fill the database";
}

// Moves the snapshot aside and puts a directory at its path, and back.
const std::string kAside = std::string(VEXO_SNAPSHOT_PATH) + ".bench-aside";
void snapshot_out()
{
    ::rename(VEXO_SNAPSHOT_PATH, kAside.c_str());
    ::mkdir(VEXO_SNAPSHOT_PATH, 0700);
}
void snapshot_in()
{
    ::rmdir(VEXO_SNAPSHOT_PATH);
    ::rename(kAside.c_str(), VEXO_SNAPSHOT_PATH);
}

struct Summary {
    double median = 0, p99 = 0, max = 0;
    int over250 = 0;
};

Summary summarize(std::vector<double> t)
{
    Summary s;
    if (t.empty())
        return s;
    std::sort(t.begin(), t.end());
    s.median = t[t.size() / 2];
    s.p99 = t[std::min(t.size() - 1, t.size() * 99 / 100)];
    s.max = t.back();
    s.over250 = static_cast<int>(std::count_if(t.begin(), t.end(), [](double x) { return x > 0.25; }));
    return s;
}

// One single add of a new address to the deny list.
bool single_add(const std::string &address)
{
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    if (list == nullptr)
        return false;
    bool ok = VLIBCSzListPush(&list, address.c_str()) >= 0 && VEXOAutoBlockIPListAdd(list, 0, 1, 0) == 0;
    VLIBCSzListFree(list);
    return ok;
}

bool auto_block(const std::string &address) { return VEXOAutoBlockIPAddWithService(address.c_str(), "bench") == 0; }

// range(0): rows; range(1): 0 single adds, 1 automatic blocks.
void BM_Writes(benchmark::State &state)
{
    const long rows = smoke ? 1000 : state.range(0);
    // BENCH_WRITES overrides the count (a slow library measured at 1 000 000 rows).
    const char *count = std::getenv("BENCH_WRITES");
    const int writes = smoke ? 10 : count != nullptr ? std::atoi(count) : 1000;
    const bool automatic = state.range(1) != 0;
    static long prepared = -1;
    if (prepared != rows) {
        if (std::string why = prepare(rows); !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        prepared = rows;
    }
    static long next = 0;
    std::vector<double> with, without;
    for (auto _ : state) {
        for (int i = 0; i < writes; i++) {
            std::string a = new_address(next++);
            std::string b = new_address(next++);
            auto t0 = Clock::now();
            bool ok = automatic ? auto_block(a) : single_add(a);
            auto t1 = Clock::now();
            snapshot_out();
            auto t2 = Clock::now();
            ok = ok && (automatic ? auto_block(b) : single_add(b));
            auto t3 = Clock::now();
            snapshot_in();
            if (!ok) {
                state.SkipWithError("a write failed");
                return;
            }
            with.push_back(seconds(t0, t1));
            without.push_back(seconds(t2, t3));
        }
        double total = 0;
        for (double t : with)
            total += t;
        state.SetIterationTime(total);
    }
    Summary w = summarize(with), o = summarize(without);
    state.counters["median_ms"] = w.median * 1e3;
    state.counters["p99_ms"] = w.p99 * 1e3;
    state.counters["max_ms"] = w.max * 1e3;
    state.counters["over_250ms"] = w.over250;
    state.counters["floor_median_ms"] = o.median * 1e3;
    state.counters["floor_p99_ms"] = o.p99 * 1e3;
    state.counters["ratio"] = o.median > 0 ? w.median / o.median : 0;
    state.counters["p99_ratio"] = o.p99 > 0 ? w.p99 / o.p99 : 0;
}
BENCHMARK(BM_Writes)
    ->ArgNames({"rows", "automatic"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor of an automatic block: the same insert written straight on
// SQLite, one open per call, the library's connection settings.
bool floor_insert(const std::string &address)
{
    char standard[46];
    if (VEXOAutoBlockIPToStandardFormat(address.c_str(), standard, sizeof standard) < 0)
        return false;
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    sqlite3_busy_timeout(db, 3000);
    ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *stmt = nullptr;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    ok = ok && sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO AutoBlockIP VALUES(@ip, @recordtime, @expiretime, "
                                      "@isDeny, @ipstd);",
                                  -1, &stmt, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(stmt, 1, address.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, now);
        sqlite3_bind_int64(stmt, 3, now + 86400);
        sqlite3_bind_int(stmt, 4, 1);
        sqlite3_bind_text(stmt, 5, standard, -1, SQLITE_STATIC);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void BM_AutoBlockVsSqlite(benchmark::State &state)
{
    static bool prepared = false;
    if (!prepared) {
        if (std::string why = prepare(1000); !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        prepared = true;
    }
    static long next = 500000;
    double lib = 0, floor = 0;
    long n = 0;
    for (auto _ : state) {
        std::string a = new_address(next++);
        std::string b = new_address(next++);
        auto t0 = Clock::now();
        bool ok = auto_block(a);
        auto t1 = Clock::now();
        ok = ok && floor_insert(b);
        auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("a write failed");
            return;
        }
        lib += seconds(t0, t1);
        floor += seconds(t1, t2);
        n++;
        state.SetIterationTime(seconds(t0, t1));
    }
    if (n > 0 && floor > 0) {
        state.counters["lib_ms"] = lib / static_cast<double>(n) * 1e3;
        state.counters["floor_ms"] = floor / static_cast<double>(n) * 1e3;
        state.counters["ratio"] = lib / floor;
    }
}
BENCHMARK(BM_AutoBlockVsSqlite)->UseManualTime()->Unit(benchmark::kMillisecond);

// A memory line of this process's status (VmHWM:, VmRSS:), in MB.
double own_memory_mb(const char *line)
{
    double kb = 0;
    if (std::FILE *f = std::fopen("/proc/self/status", "re")) {
        char text[256];
        while (std::fgets(text, sizeof text, f))
            if (std::strncmp(text, line, std::strlen(line)) == 0)
                kb = std::atof(text + std::strlen(line));
        std::fclose(f);
    }
    return kb / 1024.0;
}

void BM_Rebuild(benchmark::State &state)
{
    const long rows = smoke ? 1000 : state.range(0);
    if (std::string why = prepare(rows); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        // A child of its own, so its peak is the rebuild's alone.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            double out[3] = {};
            sqlite3 *db = nullptr;
            auto t0 = Clock::now();
            bool ok = sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                      sqlite3_exec(
                          db, "SELECT IP, Deny, ExpireTime FROM AutoBlockIP",
                          [](void *, int, char **, char **) { return 0; }, nullptr, nullptr) == SQLITE_OK;
            sqlite3_close(db);
            auto t1 = Clock::now();
            if (std::FILE *f = std::fopen("/proc/self/clear_refs", "we")) {
                std::fputs("5", f); // the peak starts again from here
                std::fclose(f);
            }
            const double before = own_memory_mb("VmRSS:");
            ::unlink(VEXO_SNAPSHOT_PATH);
            auto t2 = Clock::now();
            ok = ok && single_add(new_address(900000));
            auto t3 = Clock::now();
            out[0] = ok ? seconds(t2, t3) : -1;
            out[1] = seconds(t0, t1);
            out[2] = own_memory_mb("VmHWM:") - before;
            ::_exit(::write(fds[1], out, sizeof out) == sizeof out && ::access(VEXO_SNAPSHOT_PATH, F_OK) == 0 ? 0 : 1);
        }
        ::close(fds[1]);
        double got[3] = {};
        const bool read = pid > 0 && ::read(fds[0], got, sizeof got) == sizeof got;
        ::close(fds[0]);
        int status = 1;
        if (pid > 0)
            ::waitpid(pid, &status, 0);
        if (!read || status != 0 || got[0] < 0) {
            state.SkipWithError("the rebuild failed");
            return;
        }
        state.SetIterationTime(got[0]);
        state.counters["rebuild_ms"] = got[0] * 1e3;
        state.counters["floor_ms"] = got[1] * 1e3;
        state.counters["peak_added_mb"] = got[2];
        state.counters["ratio"] = got[1] > 0 ? got[0] / got[1] : 0;
    }
}
BENCHMARK(BM_Rebuild)->ArgName("rows")->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    smoke = smoke_run(argc, argv);
    return run_benchmarks(argc, argv);
}
