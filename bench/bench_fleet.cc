// The fleet under load: three etcd members on loopback and two appliances,
// A and B, each daemon in its own mount namespace, every etcd user logged in
// with a role of its own. Sustained runs, not bursts:
//  - Propagation: A blocks at a steady rate (100 or 1 000 a second), from
//    one process or several, a block per call or a list add of several, and
//    each block's time from its commit on A to its row on B is taken; p50,
//    p99 and max in ms, ratio p99 over the target (100 ms at 100/s, 1 s at
//    1 000/s), the rate A kept (a_rate_per_s).
//  - BulkAdd: one list add of N addresses on A; the time until etcd holds
//    them all (published_per_s) and until B denies them all (ratio over the
//    5-s target for 5 000).
//  - LateJoiner: the site holds N entries of a third node; B starts with an
//    empty database; the time until it denies them all (ratio over 60 s), and
//    the checks on B meanwhile (check_p99_us).
//  - Reconcile: the same with N entries written straight to etcd in
//    transactions of 128, for the memory a reconcile takes (ratio: rss_mb
//    over 64).
//  - ResumedWatch: B stopped while N such changes are made, then resumed
//    from its revision mark, so they all arrive on the watch (ratio as above).
//  - Fairness: a flood of N entries of a third node reaches B while A blocks
//    an address every 200 ms; each block's time from A to B (p50, max;
//    ratio: max over the 2-s bound) and when B held the whole flood.
//  Reconcile and ResumedWatch run 100 000 by default, a million with BENCH_FLEET_ENTRIES=1000000
//  (some 17 minutes on a shared machine, most of it the apply); rss_end_mb
//  is B's resident memory when all are denied.
// Every case reports the peak RSS of B's daemon (rss_mb, VmHWM) against the
// 64-MB bound. The smoke run (--benchmark_min_time=0.01) runs each case on a
// tenth of its load or less.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#ifndef BENCH_FLEET_SKIP
#include <sqlite3.h>

#include "fleet_support.h"
#include "remote_entry.h"
#include "support/sandbox.h"
#include "vexoautoblock.h"
#endif

namespace {

bool smoke = false;

#ifdef BENCH_FLEET_SKIP
void BM_Propagation(benchmark::State &state) { state.SkipWithError(BENCH_FLEET_SKIP); }
void BM_BulkAdd(benchmark::State &state) { state.SkipWithError(BENCH_FLEET_SKIP); }
void BM_LateJoiner(benchmark::State &state) { state.SkipWithError(BENCH_FLEET_SKIP); }
void BM_Reconcile(benchmark::State &state) { state.SkipWithError(BENCH_FLEET_SKIP); }
void BM_ResumedWatch(benchmark::State &state) { state.SkipWithError(BENCH_FLEET_SKIP); }
void BM_Fairness(benchmark::State &state) { state.SkipWithError(BENCH_FLEET_SKIP); }
#else

using Clock = std::chrono::steady_clock;

double monotonic_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// The i-th address of a run: 10.64.0.0 onwards.
std::string address(int i)
{
    const uint32_t a = 0x0a400000u + static_cast<uint32_t>(i);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

int index_of(const char *ip)
{
    unsigned b[4] = {};
    if (std::sscanf(ip, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4)
        return -1;
    return static_cast<int>(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) - 0x0a400000u);
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// A memory line of a process's status (VmHWM:, VmRSS:), in MB.
double rss_mb(pid_t pid, const char *line)
{
    const std::string status = vexotest::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(line);
    return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + std::strlen(line), nullptr) / 1024.0;
}

double peak_rss_mb(pid_t pid) { return rss_mb(pid, "VmHWM:"); }

// Reads B's new deny entries as they arrive, straight from its database: by
// the change log, whose ids are never reused (a row id may be, once the row
// that held the highest is replaced).
class Arrivals {
public:
    explicit Arrivals(const fleettest::Appliance &b) : path_(b.dir() + "/etc/vexoautoblock.db") {}
    ~Arrivals()
    {
        sqlite3_finalize(st_);
        sqlite3_close(db_);
    }
    // Calls seen(index, ms) for each row added since the last call.
    template <typename Seen> void poll(Seen seen)
    {
        // A database file replaced meanwhile is opened again.
        struct stat st{};
        if (::stat(path_.c_str(), &st) == 0 && st.st_ino != inode_) {
            inode_ = st.st_ino;
            sqlite3_finalize(st_);
            sqlite3_close(db_);
            st_ = nullptr;
            db_ = nullptr;
        }
        if (db_ == nullptr) {
            if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
                sqlite3_prepare_v2(db_, "SELECT Id, Entry FROM AutoBlockChange WHERE Id > ? AND Deny = 1 AND Removed = 0",
                                   -1, &st_, nullptr) != SQLITE_OK) {
                sqlite3_finalize(st_);
                sqlite3_close(db_);
                st_ = nullptr;
                db_ = nullptr;
                return;
            }
            sqlite3_busy_timeout(db_, 100);
        }
        sqlite3_bind_int64(st_, 1, last_);
        const double t = monotonic_ms();
        while (sqlite3_step(st_) == SQLITE_ROW) {
            last_ = std::max<int64_t>(last_, sqlite3_column_int64(st_, 0));
            seen(index_of(reinterpret_cast<const char *>(sqlite3_column_text(st_, 1))), t);
        }
        sqlite3_reset(st_);
    }

private:
    std::string path_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *st_ = nullptr;
    int64_t last_ = 0;
    ino_t inode_ = 0;
};

// Three members with authentication and the appliances that share them.
struct Fleet {
    fleettest::Cluster cluster{{}, true};
    fleettest::Appliance a{"A", "bench", cluster};
    fleettest::Appliance b{"B", "bench", cluster};
};

// Memory shared with the children that act as A: one slot per block.
struct Shared {
    explicit Shared(size_t n) : n_(n)
    {
        void *p = mmap(nullptr, sizeof(double) * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        at = p == MAP_FAILED ? nullptr : static_cast<double *>(p);
        if (at != nullptr)
            std::fill(at, at + n, 0.0);
    }
    ~Shared()
    {
        if (at != nullptr)
            munmap(at, sizeof(double) * n_);
    }
    double *at;

private:
    size_t n_;
};

// A blocks at rate for the run's seconds from several processes at once
// (blockers), as the services of an appliance do; each call blocks perCall
// addresses: one is a service's block (VEXOAutoBlockIPAddWithService), more a
// list add of that many in one transaction. A blocker that falls behind its
// schedule stops when the run's time is up: what it wrote is timed, and
// a_rate_per_s tells the rate A kept.
void propagation(benchmark::State &state, int rate, int seconds, int blockers, int perCall)
{
    const int blocks = rate * seconds;
    const double target = rate <= 100 ? 100.0 : 1000.0;
    Fleet f;
    if (!f.a.start() || !f.b.start()) {
        state.SkipWithError("the daemons did not start");
        return;
    }
    Shared written(static_cast<size_t>(blocks));
    std::vector<double> latencies;
    for (auto _ : state) {
        // Forked before this process touches SQLite: a child forked while
        // another thread holds SQLite's locks would inherit them held.
        const auto start = Clock::now() + std::chrono::milliseconds(100);
        const auto interval = std::chrono::nanoseconds(1000000000LL * perCall / rate);
        const auto end = start + std::chrono::seconds(seconds) + std::chrono::seconds(1);
        std::vector<pid_t> blocking;
        for (int j = 0; j < blockers; j++)
            blocking.push_back(f.a.run_async([&, j] {
                for (int call = j; call * perCall < blocks; call += blockers) {
                    std::this_thread::sleep_until(start + interval * call);
                    if (Clock::now() >= end)
                        return 0;
                    const int first = call * perCall, n = std::min(perCall, blocks - first);
                    int rc;
                    if (n == 1) {
                        rc = VEXOAutoBlockIPAddWithService(address(first).c_str(), "bench");
                    } else {
                        VLIBCSzList *list = VLIBCSzListAlloc(static_cast<size_t>(n));
                        for (int i = first; i < first + n; i++)
                            VLIBCSzListPush(&list, address(i).c_str());
                        rc = VEXOAutoBlockIPListAdd(list, static_cast<int>(fleettest::now() + 3600), 1, 1);
                        VLIBCSzListFree(list);
                    }
                    if (rc != 0)
                        return 1;
                    const double t = monotonic_ms();
                    for (int i = first; i < first + n; i++)
                        written.at[i] = t;
                }
                return 0;
            }));
        std::vector<double> arrived(static_cast<size_t>(blocks), 0.0);
        // Blocks written on A that B does not hold yet.
        auto missing = [&] {
            int n = 0;
            for (int i = 0; i < blocks; i++)
                n += written.at[i] > 0 && arrived[i] == 0;
            return n;
        };
        Arrivals rows(f.b);
        const double deadline = monotonic_ms() + seconds * 1000.0 + 20000.0;
        size_t running = blocking.size();
        while (monotonic_ms() < deadline) {
            rows.poll([&](int i, double t) {
                if (i >= 0 && i < blocks && arrived[i] == 0)
                    arrived[i] = t;
            });
            for (pid_t &p : blocking)
                if (p > 0 && ::waitpid(p, nullptr, WNOHANG) == p) {
                    p = 0;
                    running--;
                }
            if (running == 0 && missing() == 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (pid_t &p : blocking)
            if (p > 0) {
                ::kill(p, SIGKILL);
                fleettest::Appliance::reap(p);
            }
        int count = 0;
        double first = 0, last = 0;
        for (int i = 0; i < blocks; i++) {
            if (written.at[i] == 0)
                continue;
            count++;
            first = first == 0 ? written.at[i] : std::min(first, written.at[i]);
            last = std::max(last, written.at[i]);
            latencies.push_back(arrived[i] > 0 ? std::max(0.0, arrived[i] - written.at[i]) : 1e9);
        }
        if (running > 0)
            state.SkipWithError("a blocker on A did not end");
        if (const int lost = missing(); lost > 0) {
            std::fprintf(stderr, "%d of %d blocks written on A did not reach B\n--- A ---\n%s\n--- B ---\n%s\n", lost,
                         count, f.a.log().substr(0, 8000).c_str(), f.b.log().substr(0, 8000).c_str());
            std::fprintf(stderr, "A: %s\nB: %s\n", f.a.status().c_str(), f.b.status().c_str());
        }
        state.counters["written"] = count;
        state.counters["a_rate_per_s"] = count > 1 && last > first ? (count - 1) / ((last - first) / 1000.0) : 0;
        state.SetIterationTime(seconds);
    }
    state.counters["p50_ms"] = quantile(latencies, 0.50);
    state.counters["p99_ms"] = quantile(latencies, 0.99);
    state.counters["max_ms"] = quantile(latencies, 1.0);
    state.counters["rss_mb"] = peak_rss_mb(f.b.daemon());
    state.counters["rss_a_mb"] = peak_rss_mb(f.a.daemon());
    state.counters["ratio"] = quantile(latencies, 0.99) / target;
}

void BM_Propagation(benchmark::State &state)
{
    const char *override = std::getenv("BENCH_FLEET_SECONDS");
    const int seconds = override != nullptr ? std::atoi(override) : smoke ? 2 : static_cast<int>(state.range(1));
    propagation(state, static_cast<int>(state.range(0)), seconds, static_cast<int>(state.range(2)),
                static_cast<int>(state.range(3)));
}

// Keys under a prefix, as etcd counts them.
int64_t keys_under(fleettest::Cluster &c, const std::string &prefix)
{
    vexosync::Answer a = c.client().call("/v3/kv/range", {{"key", vexosync::base64_encode(prefix)},
                                                          {"range_end", vexosync::base64_encode(vexosync::prefix_end(prefix))},
                                                          {"count_only", true}});
    return a.ok ? std::strtoll(a.body.value("count", "0").c_str(), nullptr, 10) : -1;
}

void BM_BulkAdd(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0)) / (smoke ? 10 : 1);
    Fleet f;
    if (!f.a.start() || !f.b.start()) {
        state.SkipWithError("the daemons did not start");
        return;
    }
    const std::string own = fleettest::site_key("bench", "A", "");
    double published = 0, denied = 0;
    for (auto _ : state) {
        Shared committed(1);
        pid_t adder = f.a.run_async([&] {
            VLIBCSzList *list = VLIBCSzListAlloc(static_cast<size_t>(n));
            for (int i = 0; i < n; i++)
                VLIBCSzListPush(&list, address(i).c_str());
            int rc = VEXOAutoBlockIPListAdd(list, static_cast<int>(fleettest::now() + 3600), 1, 1);
            committed.at[0] = monotonic_ms();
            VLIBCSzListFree(list);
            return rc == 0 ? 0 : 1;
        });
        int seen = 0;
        Arrivals rows(f.b);
        const double deadline = monotonic_ms() + 120000.0;
        while ((seen < n || published == 0) && monotonic_ms() < deadline) {
            rows.poll([&](int i, double) { seen += i >= 0 && i < n; });
            if (seen >= n && denied == 0)
                denied = monotonic_ms();
            if (published == 0 && keys_under(f.cluster, own) >= n)
                published = monotonic_ms();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (fleettest::Appliance::reap(adder) != 0 || seen < n)
            state.SkipWithError("the bulk add did not reach B");
        published -= committed.at[0];
        denied -= committed.at[0];
        state.SetIterationTime(denied / 1000.0);
    }
    state.counters["published_ms"] = published;
    state.counters["published_per_s"] = n / (published / 1000.0);
    state.counters["denied_on_b_ms"] = denied;
    state.counters["rss_mb"] = peak_rss_mb(f.b.daemon());
    state.counters["rss_a_mb"] = peak_rss_mb(f.a.daemon());
    state.counters["ratio"] = denied / 5000.0;
}

void BM_LateJoiner(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0)) / (smoke ? 50 : 1);
    Fleet f;
    // The site's entries, as a third node published them.
    const std::string value = vexosync::encode_value({fleettest::now() + 86400, fleettest::now(), {}});
    std::vector<std::pair<std::string, std::string>> keys;
    for (int i = 0; i < n; i++)
        keys.emplace_back(fleettest::site_key("bench", "C", address(i)), value);
    if (!fleettest::put_many(f.cluster.client(), keys)) {
        state.SkipWithError("the site's entries could not be written");
        return;
    }
    keys.clear();
    keys.shrink_to_fit();
    double all = 0;
    std::vector<double> checks;
    for (auto _ : state) {
        const double start = monotonic_ms();
        if (!f.b.start()) {
            state.SkipWithError("B did not start");
            return;
        }
        // Checks on B while it catches up, from a child acting as B.
        Shared checkTimes(20000);
        pid_t checker = f.b.run_async([&] {
            for (int i = 0; i < 20000; i++) {
                const auto t = Clock::now();
                (void)VEXOAutoBlockCheckDenied(address((i * 7919) % n).c_str());
                checkTimes.at[i] = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return 0;
        });
        int seen = 0;
        Arrivals rows(f.b);
        const double deadline = start + 180000.0;
        while (seen < n && monotonic_ms() < deadline) {
            rows.poll([&](int i, double) { seen += i >= 0 && i < n; });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        all = monotonic_ms() - start;
        ::kill(checker, SIGKILL);
        fleettest::Appliance::reap(checker);
        for (int i = 0; i < 20000 && checkTimes.at[i] > 0; i++)
            checks.push_back(checkTimes.at[i]);
        if (seen < n)
            state.SkipWithError("B did not deny every entry of the site");
        state.SetIterationTime(all / 1000.0);
    }
    state.counters["all_denied_ms"] = all;
    state.counters["check_p50_us"] = quantile(checks, 0.5);
    state.counters["check_p99_us"] = quantile(checks, 0.99);
    state.counters["rss_mb"] = peak_rss_mb(f.b.daemon());
    state.counters["ratio"] = all / 60000.0;
}

// The entries of a run: the argument, BENCH_FLEET_ENTRIES when set, a
// fraction of it in the smoke run.
int entries(const benchmark::State &state, int smokeShare)
{
    const char *override = std::getenv("BENCH_FLEET_ENTRIES");
    return override != nullptr ? std::atoi(override) : static_cast<int>(state.range(0)) / (smoke ? smokeShare : 1);
}

// Writes n entries of node under the bench site, in transactions of 128
// puts, a slice at a time so the writer's own memory stays small.
bool put_entries(fleettest::Cluster &c, const std::string &node, int n, int64_t expires)
{
    const std::string value = vexosync::encode_value({expires, fleettest::now(), {}});
    std::vector<std::pair<std::string, std::string>> keys;
    for (int at = 0; at < n; at += 12800) {
        keys.clear();
        for (int i = at; i < std::min(n, at + 12800); i++)
            keys.emplace_back(fleettest::site_key("bench", node, address(i)), value);
        if (!fleettest::put_many(c.client(), keys))
            return false;
    }
    return true;
}

// Waits until b's change log shows the first n addresses denied; the ms it took.
double wait_denied(const fleettest::Appliance &b, int n, double start, double timeoutMs)
{
    int seen = 0;
    Arrivals rows(b);
    while (seen < n && monotonic_ms() < start + timeoutMs) {
        rows.poll([&](int i, double) { seen += i >= 0 && i < n; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen < n ? -1 : monotonic_ms() - start;
}

void BM_Reconcile(benchmark::State &state)
{
    const int n = entries(state, 100);
    Fleet f;
    if (!put_entries(f.cluster, "C", n, fleettest::now() + 86400)) {
        state.SkipWithError("the site's entries could not be written");
        return;
    }
    double all = 0;
    for (auto _ : state) {
        const double start = monotonic_ms();
        if (!f.b.start()) {
            state.SkipWithError("B did not start");
            return;
        }
        all = wait_denied(f.b, n, start, 1800000.0);
        if (all < 0)
            state.SkipWithError("B did not deny every entry of the site");
        state.SetIterationTime(std::max(all, 0.0) / 1000.0);
    }
    state.counters["all_denied_ms"] = all;
    state.counters["rss_mb"] = peak_rss_mb(f.b.daemon());
    state.counters["rss_end_mb"] = rss_mb(f.b.daemon(), "VmRSS:");
    state.counters["ratio"] = peak_rss_mb(f.b.daemon()) / 64.0;
}

// B stopped while n changes are made, then resumed from its revision mark:
// everything it missed arrives on the watch at once. The live budget is
// opened wide so the run ends; the stream still outruns the apply.
void BM_ResumedWatch(benchmark::State &state)
{
    const int n = entries(state, 100);
    fleettest::Cluster cluster{{}, true};
    fleettest::Appliance b{"B", "bench", cluster, "max_apply_per_minute=\"1000000\"\n"};
    // One change applied gives B a revision mark to resume from.
    if (!b.start() || !put_entries(cluster, "D", 1, fleettest::now() + 86400) ||
        b.wait_status(address(0), AUTOBLOCK_STATUS_DENY, 20000) < 0 || b.stop() != 0) {
        state.SkipWithError("B did not start");
        return;
    }
    if (!put_entries(cluster, "C", n, fleettest::now() + 86400)) {
        state.SkipWithError("the site's entries could not be written");
        return;
    }
    double all = 0;
    for (auto _ : state) {
        const double start = monotonic_ms();
        if (!b.start()) {
            state.SkipWithError("B did not start");
            return;
        }
        all = wait_denied(b, n, start, 1800000.0);
        if (all < 0)
            state.SkipWithError("B did not deny every change it missed");
        state.SetIterationTime(std::max(all, 0.0) / 1000.0);
    }
    state.counters["all_denied_ms"] = all;
    state.counters["rss_mb"] = peak_rss_mb(b.daemon());
    state.counters["rss_end_mb"] = rss_mb(b.daemon(), "VmRSS:");
    state.counters["ratio"] = peak_rss_mb(b.daemon()) / 64.0;
}
void BM_Fairness(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0)) / (smoke ? 30 : 1);
    constexpr int kProbes = 10;
    Fleet f;
    if (!f.a.start() || !f.b.start()) {
        state.SkipWithError("the daemons did not start");
        return;
    }
    std::vector<double> delays;
    double floodAll = 0;
    for (auto _ : state) {
        Shared written(kProbes);
        // Forked before the flood's thread starts: the child is A's services.
        const pid_t blocker = f.a.run_async([&] {
            for (int i = 0; i < kProbes; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (VEXOAutoBlockIPAddWithService(address(n + i).c_str(), "bench") != 0)
                    return 1;
                written.at[i] = monotonic_ms();
            }
            return 0;
        });
        const double start = monotonic_ms();
        bool flooded = false;
        std::thread flood([&] { flooded = put_entries(f.cluster, "C", n, fleettest::now() + 86400); });
        std::vector<double> arrived(kProbes, 0.0);
        int floodSeen = 0, probesSeen = 0;
        Arrivals rows(f.b);
        while ((floodSeen < n || probesSeen < kProbes) && monotonic_ms() < start + 180000.0) {
            rows.poll([&](int i, double t) {
                if (i >= 0 && i < n)
                    floodSeen++;
                else if (i >= n && i < n + kProbes && arrived[i - n] == 0) {
                    arrived[i - n] = t;
                    probesSeen++;
                }
            });
            if (floodSeen >= n && floodAll == 0)
                floodAll = monotonic_ms() - start;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        flood.join();
        if (fleettest::Appliance::reap(blocker) != 0 || !flooded || floodSeen < n || probesSeen < kProbes)
            state.SkipWithError("the flood or A's blocks did not reach B");
        for (int i = 0; i < kProbes; i++)
            delays.push_back(arrived[i] > 0 && written.at[i] > 0 ? std::max(0.0, arrived[i] - written.at[i]) : 1e9);
        state.SetIterationTime(floodAll / 1000.0);
    }
    state.counters["p50_ms"] = quantile(delays, 0.5);
    state.counters["max_ms"] = quantile(delays, 1.0);
    state.counters["flood_all_denied_ms"] = floodAll;
    state.counters["rss_mb"] = peak_rss_mb(f.b.daemon());
    state.counters["ratio"] = quantile(delays, 1.0) / 2000.0;
}

#endif

// At 1 000 a second: four services blocking at once, which the cost of one
// block on A holds far below the rate, and the rate kept by list adds of
// twenty addresses, fifty a second.
BENCHMARK(BM_Propagation)
    ->ArgNames({"per_s", "seconds", "blockers", "per_call"})
    ->Args({100, 60, 1, 1})
    ->Args({1000, 60, 4, 1})
    ->Args({1000, 60, 1, 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkAdd)->ArgName("entries")->Arg(5000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_LateJoiner)->ArgName("entries")->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Reconcile)->ArgName("entries")->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Fairness)->ArgName("flood")->Arg(30000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedWatch)->ArgName("changes")->Arg(100000)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--benchmark_min_time=0.01", 25) == 0)
            smoke = true;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
