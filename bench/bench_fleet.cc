// Propagation through the fleet: appliance A blocks 100 addresses a second,
// and the time from each block's commit on A to its row on B is measured
// (three etcd members on loopback, both daemons on this machine). p50 and
// p99 are reported in milliseconds; ratio is p99 over the 1-second target.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

#ifndef BENCH_FLEET_SKIP
#include "fleet_support.h"
#include "vexoautoblock.h"
#endif

namespace {

#ifdef BENCH_FLEET_SKIP
void BM_Propagation(benchmark::State &state) { state.SkipWithError(BENCH_FLEET_SKIP); }
#else

constexpr int kBlocks = 200;
constexpr auto kInterval = std::chrono::milliseconds(10); // 100 blocks per second

double monotonic_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string address(int i) { return "10.70." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

void BM_Propagation(benchmark::State &state)
{
    fleettest::Cluster cluster;
    fleettest::Appliance a("A", "bench", cluster.endpoints());
    fleettest::Appliance b("B", "bench", cluster.endpoints());
    if (!a.start() || !b.start()) {
        state.SkipWithError("the daemons did not start");
        return;
    }
    // The block times, written by A's child into memory shared with this process.
    auto *written = static_cast<double *>(
        mmap(nullptr, sizeof(double) * kBlocks, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::vector<double> latencies;
    for (auto _ : state) {
        std::fill(written, written + kBlocks, 0.0);
        // Forked from this thread before it touches SQLite: a child forked
        // while another thread holds SQLite's locks would inherit them held.
        pid_t blocker = a.run_async([&] {
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < kBlocks; i++) {
                std::this_thread::sleep_until(next);
                next += kInterval;
                if (VEXOAutoBlockIPAddWithService(address(i).c_str(), "bench") != 0)
                    return 1;
                written[i] = monotonic_ms();
            }
            return 0;
        });
        // B's rows as they arrive, read straight from B's database.
        sqlite3 *db = nullptr;
        std::string path = b.dir() + "/etc/vexoautoblock.db";
        std::vector<double> arrived(kBlocks, 0.0);
        std::set<std::string> seen;
        double deadline = monotonic_ms() + kBlocks * 10.0 + 10000.0;
        while (seen.size() < kBlocks && monotonic_ms() < deadline) {
            if (db == nullptr && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
                sqlite3_close(db);
                db = nullptr;
            }
            sqlite3_stmt *st = nullptr;
            if (db != nullptr && sqlite3_prepare_v2(db, "SELECT IP FROM AutoBlockIP WHERE Deny = 1", -1, &st, nullptr) ==
                                     SQLITE_OK) {
                double t = monotonic_ms();
                while (sqlite3_step(st) == SQLITE_ROW) {
                    std::string ip = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
                    if (seen.insert(ip).second)
                        for (int i = 0; i < kBlocks; i++)
                            if (address(i) == ip)
                                arrived[i] = t;
                }
            }
            sqlite3_finalize(st);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        sqlite3_close(db);
        if (fleettest::Appliance::reap(blocker) != 0)
            state.SkipWithError("blocking on A failed");
        for (int i = 0; i < kBlocks; i++)
            latencies.push_back(arrived[i] > 0 && written[i] > 0 ? std::max(0.0, arrived[i] - written[i]) : 1e9);
        state.SetIterationTime(kBlocks * 0.010);
    }
    munmap(written, sizeof(double) * kBlocks);
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies.back();
    state.counters["ratio"] = at(0.99) / 1000.0;
}
#endif

BENCHMARK(BM_Propagation)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
