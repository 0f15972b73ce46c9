// The packet filter daemon at scale, in network namespaces of its own (the
// tests' lab: an appliance and a client joined by a veth pair).
//
// BM_LoadAtStart: 100 000 deny addresses and 10 000 deny networks in the
// lists; the time from the daemon's start to READY=1 (the lists read, loaded
// in chunks and swapped in), its resident set once loaded and its peak. The
// floor is libnftables alone loading the same elements in the same chunks
// into an empty table; ratio is the daemon's time over the floor's (the
// target: 3 s, 64 MB).
//
// BM_BlockToDrop: with those lists loaded and action="reject" (so that the
// kernel's refusal shows at once), the time from a block's commit through
// the library to the first refused connection from that address, for 1 000
// blocks at a steady rate (one every 100 ms, whatever the daemon is doing
// then), from 64 client addresses in turn (192.0.2.2, .4, ...: no two make
// one element, which would take a deletion); each block runs out after a
// second or two by its element's timeout, long before its address's next
// turn (the library's deletion at this size takes longer than the
// interval). p50, p99 (nearest rank) and the maximum in milliseconds; ratio
// is p99 over the 100 ms target. The smoke run takes twenty blocks.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "smoke_run.h"

#ifndef BENCH_NFT_SKIP
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "calls/coverage.h"
#include "calls/sqlite.h"
#include "core/guards.h"
#include "core/paths.h"
#include "elements.h"
#include "kernel.h"
#include "nft_support.h"
#include "ruleset.h"
#include "support/sandbox.h"
#include "vexoautoblock.h"
#endif

namespace {

bool smoke = false; // twenty blocks only

#ifdef BENCH_NFT_SKIP
void BM_LoadAtStart(benchmark::State &state) { state.SkipWithError(BENCH_NFT_SKIP); }
void BM_BlockToDrop(benchmark::State &state) { state.SkipWithError(BENCH_NFT_SKIP); }
#else

constexpr int kAddresses = 100000, kNetworks = 10000;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int list_add(const std::vector<std::string> &items, int32_t expire, bool network)
{
    VLIBCSzList *list = VLIBCSzListAlloc(static_cast<int>(items.size()));
    for (const std::string &i : items)
        VLIBCSzListPush(&list, i.c_str());
    const int rc = network ? VEXOAutoBlockNetListAdd(list, expire, 1) : VEXOAutoBlockIPListAdd(list, expire, 1, 1);
    VLIBCSzListFree(list);
    return rc;
}

// The lists of the benchmark, made once: addresses in ten batches of
// different expiries (half never), networks half IPv4 /24, half IPv6 /64.
bool fill_lists()
{
    static bool filled = false;
    if (filled)
        return true;
    vexotest::reset_sandbox();
    vexotest::write_settings(3, 10, 1);
    const auto now = static_cast<int32_t>(std::time(nullptr));
    for (int batch = 0; batch < 10; batch++) {
        std::vector<std::string> items;
        // Every other address, so that no two make one range.
        for (int i = batch * kAddresses / 10; i < (batch + 1) * kAddresses / 10; i++)
            items.push_back("10." + std::to_string(i / 32768 + 1) + "." + std::to_string(i / 128 % 256) + "." +
                            std::to_string(i % 128 * 2));
        if (list_add(items, batch % 2 == 0 ? 0 : now + 86400 * batch, false) != 0)
            return false;
    }
    std::vector<std::string> v4, v6;
    for (int i = 0; i < kNetworks / 2; i++) {
        v4.push_back("100." + std::to_string(64 + i / 128) + "." + std::to_string(i % 128 * 2) + ".0/24");
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", 0x1000 + i / 128, i % 128 * 2);
        v6.push_back(text);
    }
    filled = list_add(v4, 0, true) == 0 && list_add(v6, now + 86400 * 7, true) == 0;
    return filled;
}

// Kilobytes of a /proc/PID/status line.
long status_kb(pid_t pid, const char *field)
{
    const std::string text = vexotest::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find(field);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + std::strlen(field) + 1, nullptr, 10);
}

// libnftables alone: the elements of the lists loaded in the daemon's chunks
// into a fresh table in a network namespace of a child's own. Seconds, or -1.
double floor_load()
{
    std::vector<vexo::cover::Span> spans;
    {
        vexo::Connection db;
        vexo::open_connection(VEXO_DB_PATH, SQLITE_OPEN_READONLY, 3000, db);
        vexo::net::Bytes lo{}, hi;
        hi.fill(0xff);
        if (!vexo::cover::read_coverage(db.get(), lo, hi, std::time(nullptr), &spans))
            return -1;
    }
    std::vector<vexonft::Element> elements;
    std::vector<vexonft::Boundary> boundaries;
    vexonft::elements_of(spans, &elements, &boundaries);
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        double took = -1;
        if (::unshare(CLONE_NEWNET) == 0) {
            vexonft::Kernel kernel;
            vexonft::Settings s;
            const auto start = Clock::now();
            const int64_t ms = std::time(nullptr) * 1000LL;
            bool ok = kernel.run(vexonft::new_sets(s, 0));
            for (bool ipv4 : {true, false}) {
                std::vector<std::string> texts;
                for (size_t i = 0; ok && i <= elements.size(); i++) {
                    if (i == elements.size() || texts.size() == 5000) {
                        ok = texts.empty() || kernel.run(vexonft::element_command(s, 0, ipv4, true, texts));
                        texts.clear();
                    }
                    if (i < elements.size() && elements[i].ipv4() == ipv4)
                        texts.push_back(vexonft::element_text(elements[i], ms, true));
                }
            }
            if (ok)
                took = seconds_since(start);
        }
        (void)!::write(fds[1], &took, sizeof took);
        ::_exit(0);
    }
    ::close(fds[1]);
    double took = -1;
    if (::read(fds[0], &took, sizeof took) != sizeof took)
        took = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return took;
}

void BM_LoadAtStart(benchmark::State &state)
{
    if (!fill_lists()) {
        state.SkipWithError("the lists could not be filled");
        return;
    }
    double load = 0, floor = 0;
    long rss = 0, peak = 0;
    for (auto _ : state) {
        nfttest::NetLab lab;
        const auto start = Clock::now();
        if (!lab.ok() || !lab.start()) {
            state.SkipWithError(("the daemon did not start: " + lab.log()).c_str());
            return;
        }
        load = seconds_since(start);
        rss = status_kb(lab.daemon(), "VmRSS:");
        peak = status_kb(lab.daemon(), "VmHWM:");
        lab.stop();
        floor = floor_load();
        state.SetIterationTime(load);
    }
    state.counters["load_s"] = load;
    state.counters["floor_s"] = floor;
    state.counters["rss_mb"] = static_cast<double>(rss) / 1024;
    state.counters["peak_rss_mb"] = static_cast<double>(peak) / 1024;
    state.counters["ratio"] = floor > 0 ? load / floor : 0;
}

// Commit times of the library's writes: the deletion of the rollback
// journal, read from inotify on the database's directory by a thread of its
// own (the library's call returns later, after it has renewed the lists'
// snapshot). The benchmark is the only writer.
class Commits {
public:
    Commits()
    {
        const std::string path = VEXO_DB_PATH;
        const std::string dir = path.substr(0, path.rfind('/'));
        journal_ = path.substr(dir.size() + 1) + "-journal";
        fd_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        inotify_add_watch(fd_.get(), dir.c_str(), IN_DELETE);
        reader_ = std::thread([this] { read(); });
    }
    ~Commits()
    {
        stop_ = true;
        reader_.join();
    }
    // The first commit at or after since, if seen within a second.
    std::optional<Clock::time_point> first_after(Clock::time_point since)
    {
        for (int i = 0; i < 1000; i++) {
            {
                const std::lock_guard lock(mutex_);
                const auto it = std::lower_bound(times_.begin(), times_.end(), since);
                if (it != times_.end())
                    return *it;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

private:
    void read()
    {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            const auto now = Clock::now();
            for (ssize_t off = 0; off < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
                if (ev->len > 0 && journal_ == ev->name) {
                    const std::lock_guard lock(mutex_);
                    times_.push_back(now);
                }
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
    std::string journal_;
    vexo::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::thread reader_;
};

void BM_BlockToDrop(benchmark::State &state)
{
    if (!fill_lists()) {
        state.SkipWithError("the lists could not be filled");
        return;
    }
    const int clients = static_cast<int>(state.range(2));
    nfttest::NetLab lab(2 * clients); // every other one blocked: no two make one element
    lab.settings("action=\"reject\"\n");
    if (!lab.ok() || !lab.start()) {
        state.SkipWithError(("the daemon did not start: " + lab.log()).c_str());
        return;
    }
    const int samples = smoke ? 20 : static_cast<int>(state.range(0));
    const auto interval = std::chrono::milliseconds(state.range(1));
    struct Sample {
        Clock::time_point called, refused;
        std::optional<Clock::time_point> committed;
        std::thread prober;
    };
    std::vector<Sample> sample(static_cast<size_t>(samples));
    Commits commits;
    std::string failure;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int k = 0; k < samples && failure.empty(); k++) {
            const std::string ip = nfttest::client_address(2 * (k % clients));
            Sample &s = sample[static_cast<size_t>(k)];
            std::this_thread::sleep_until(start + interval * k);
            // The address's former block has run out by now, in the kernel
            // too: its element's timeout.
            if (k >= clients) {
                sample[static_cast<size_t>(k - clients)].prober.join();
                if (lab.wait_connects(ip, "192.0.2.1", true, 10000) < 0) {
                    failure = ip + " stayed refused after its block ran out";
                    break;
                }
            }
            s.called = Clock::now();
            // Probes from just before the call until the kernel refuses.
            s.prober = std::thread([&lab, ip, at = &s] {
                while (lab.connects(ip, "192.0.2.1", nfttest::kPort, 1000) &&
                       Clock::now() - at->called < std::chrono::seconds(10))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                at->refused = Clock::now();
            });
            // Denied for the rest of this second and the next: the address is
            // free again long before its next turn.
            if (list_add({ip}, static_cast<int32_t>(std::time(nullptr) + 1), false) != 0)
                failure = "a block failed";
            s.committed = commits.first_after(s.called);
        }
        for (Sample &s : sample)
            if (s.prober.joinable())
                s.prober.join();
    }
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::vector<double> ms;
    for (const Sample &s : sample) {
        if (!s.committed || s.refused - *s.committed > std::chrono::seconds(9)) {
            state.SkipWithError("a block was not seen committed, or not refused within 9 s");
            return;
        }
        ms.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(s.refused - *s.committed).count()));
    }
    std::sort(ms.begin(), ms.end());
    // The nearest rank: the value that p of the samples do not exceed.
    auto percentile = [&](double p) { return ms[static_cast<size_t>(std::ceil(p * ms.size())) - 1]; };
    state.counters["samples"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = ms.back();
    state.counters["ratio"] = percentile(0.99) / 100.0;
}

#endif

} // namespace

BENCHMARK(BM_LoadAtStart)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockToDrop)
    ->ArgNames({"blocks", "every_ms", "clients"})
    ->Args({1000, 100, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    smoke = smoke_run(argc, argv);
    return run_benchmarks(argc, argv);
}
