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
// the library to the first refused connection from that address; p50 and p99
// in milliseconds, ratio is p99 over the 100 ms target. The commit's time is
// the deletion of its rollback journal (inotify on the directory), and a
// thread of its own probes from there: the call itself returns later, after
// it has renewed the lists' snapshot.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <vector>

#ifndef BENCH_NFT_SKIP
#include <atomic>
#include <fcntl.h>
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

void BM_BlockToDrop(benchmark::State &state)
{
    if (!fill_lists()) {
        state.SkipWithError("the lists could not be filled");
        return;
    }
    nfttest::NetLab lab;
    lab.settings("action=\"reject\"\n");
    if (!lab.ok() || !lab.start()) {
        state.SkipWithError(("the daemon did not start: " + lab.log()).c_str());
        return;
    }
    const std::vector<std::string> clients = {"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5",
                                              "192.0.2.6", "192.0.2.7", "192.0.2.8", "192.0.2.9"};
    // A prober beside the blocking thread: from the commit of a block (its
    // journal deleted), it connects from the blocked address until the
    // kernel refuses, while the library's call goes on.
    const vexo::UniqueFd watch(inotify_init1(IN_CLOEXEC));
    const std::string dir = std::string(VEXO_DB_PATH).substr(0, std::string(VEXO_DB_PATH).rfind('/'));
    const std::string journal = std::string(VEXO_DB_PATH).substr(dir.size() + 1) + "-journal";
    inotify_add_watch(watch.get(), dir.c_str(), IN_DELETE);
    std::atomic<int> probing{-1}; // the client blocked now, -1 none, -2 stop
    std::atomic<double> took{-1};
    std::thread prober([&] {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(watch.get(), buf, sizeof buf)) > 0 && probing != -2) {
            bool ended = false;
            for (ssize_t off = 0; off < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
                ended = ended || (ev->len > 0 && journal == ev->name);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            const int i = ended ? probing.exchange(-1) : -1;
            if (i < 0)
                continue;
            const auto committed = Clock::now();
            while (lab.connects(clients[static_cast<size_t>(i)], "192.0.2.1", nfttest::kPort, 1000) &&
                   seconds_since(committed) < 10)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            took = seconds_since(committed) * 1000;
        }
    });
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 100; i++) {
            const std::string &ip = clients[static_cast<size_t>(i) % clients.size()];
            took = -1;
            probing = i % static_cast<int>(clients.size());
            if (list_add({ip}, 0, false) != 0)
                break;
            while (took < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ms.push_back(took);
            VLIBCSzList *list = VLIBCSzListAlloc(1);
            VLIBCSzListPush(&list, ip.c_str());
            VEXOAutoBlockIPListDel(list);
            VLIBCSzListFree(list);
            lab.wait_connects(ip, "192.0.2.1", true, 10000);
        }
    }
    probing = -2;
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&list, "192.0.2.250");
    VEXOAutoBlockIPListDel(list); // one more write wakes the prober
    VLIBCSzListFree(list);
    prober.join();
    if (ms.size() < 100) {
        state.SkipWithError("a block failed");
        return;
    }
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2], p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = ms.back();
    state.counters["ratio"] = p99 / 100.0;
}

#endif

} // namespace

BENCHMARK(BM_LoadAtStart)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockToDrop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
