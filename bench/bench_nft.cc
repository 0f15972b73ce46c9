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
// blocks at a steady rate (one every 200 ms, whatever the daemon is doing
// then; each unblocked again once refused); p50, p99 (nearest
// rank) and the maximum in milliseconds, ratio is p99 over the 100 ms
// target. The commit's time is the deletion of its rollback journal (inotify
// on the directory): the call itself returns later, after it has renewed
// the lists' snapshot. The smoke run takes twenty blocks.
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
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "calls/change_log.h"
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

// When each change log row was committed: the deletion of the rollback
// journal, read from inotify on the database's directory by a thread of its
// own, which then reads the rows that came with it. The library's call
// returns later (after it has renewed the lists' snapshot), and blocks and
// unblocks run on different threads, so neither the call's return nor the
// order of the journal's deletions says which commit was whose.
class Commits {
public:
    Commits()
    {
        const std::string path = VEXO_DB_PATH;
        const std::string dir = path.substr(0, path.rfind('/'));
        journal_ = path.substr(dir.size() + 1) + "-journal";
        vexo::open_connection(VEXO_DB_PATH, SQLITE_OPEN_READONLY, 3000, db_);
        cursor_ = vexo::cover::last_change_id(db_.get()).value_or(0);
        fd_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        inotify_add_watch(fd_.get(), dir.c_str(), IN_DELETE);
        reader_ = std::thread([this] { read(); });
    }
    ~Commits()
    {
        stop_ = true;
        reader_.join();
    }
    // When the n-th block (from 0) of the address was committed, if seen
    // within a second. Rows read late, behind a writer holding the database,
    // carry an earlier commit's time: the caller takes the later of that
    // and its call.
    std::optional<Clock::time_point> block_of(const std::string &address, size_t n)
    {
        for (int i = 0; i < 1000; i++) {
            {
                const std::lock_guard lock(mutex_);
                size_t seen = 0;
                for (const Row &r : rows_)
                    if (!r.removed && r.entry == address && seen++ == n)
                        return r.at;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

private:
    struct Row {
        Clock::time_point at;
        std::string entry;
        bool removed;
    };
    void read()
    {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            const auto now = Clock::now();
            bool committed = false;
            for (ssize_t off = 0; off < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
                committed = committed || (ev->len > 0 && journal_ == ev->name);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            if (!committed)
                continue;
            // The rows of the commit (of two, when they came together); a
            // writer's next commit may hold the database meanwhile.
            std::vector<vexo::ListChange> changes;
            bool gap = false;
            for (int tries = 0; tries < 5000 && !vexo::changes_after(db_.get(), cursor_, 1000, changes, &gap); tries++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::lock_guard lock(mutex_);
            for (const vexo::ListChange &c : changes) {
                rows_.push_back({now, c.entry, c.removed});
                cursor_ = c.id;
            }
        }
    }
    std::string journal_;
    vexo::Connection db_;
    int64_t cursor_ = 0;
    vexo::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Row> rows_;
    std::thread reader_;
};

// One client address of the run: blocked, refused, unblocked, open again.
struct Client {
    std::string address;
    std::mutex mutex;
    std::condition_variable cv;
    bool free = true;
};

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
    std::vector<Client> clients(8);
    for (size_t i = 0; i < clients.size(); i++)
        clients[i].address = "192.0.2." + std::to_string(i + 2);
    const int samples = smoke ? 20 : static_cast<int>(state.range(0));
    const auto interval = std::chrono::milliseconds(state.range(1));
    struct Sample {
        Clock::time_point called, refused;
        std::optional<Clock::time_point> committed;
    };
    std::vector<Sample> sample(static_cast<size_t>(samples));
    Commits commits;
    std::string failure;
    // Refused clients, unblocked together by a thread of their own (the
    // library's deletion takes longer than the interval) and free again
    // once they connect.
    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::vector<Client *> refused;
    bool done = false;
    std::thread unblocker([&] {
        for (;;) {
            std::vector<Client *> batch;
            {
                std::unique_lock lock(queueMutex);
                queueCv.wait(lock, [&] { return done || !refused.empty(); });
                if (refused.empty())
                    return;
                batch.swap(refused);
            }
            std::vector<std::string> addresses;
            for (Client *c : batch)
                addresses.push_back(c->address);
            VLIBCSzList *list = VLIBCSzListAlloc(static_cast<int>(addresses.size()));
            for (const std::string &a : addresses)
                VLIBCSzListPush(&list, a.c_str());
            VEXOAutoBlockIPListDel(list);
            VLIBCSzListFree(list);
            for (Client *c : batch) {
                lab.wait_connects(c->address, "192.0.2.1", true, 10000);
                const std::lock_guard lock(c->mutex);
                c->free = true;
                c->cv.notify_all();
            }
        }
    });
    std::vector<std::thread> probers;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int k = 0; k < samples && failure.empty(); k++) {
            Client &c = clients[static_cast<size_t>(k) % clients.size()];
            Sample &s = sample[static_cast<size_t>(k)];
            std::this_thread::sleep_until(start + interval * k);
            {
                std::unique_lock lock(c.mutex);
                if (!c.cv.wait_for(lock, std::chrono::seconds(20), [&] { return c.free; })) {
                    failure = "an unblocked address stayed refused";
                    break;
                }
                c.free = false;
            }
            if (k >= static_cast<int>(clients.size()))
                probers[static_cast<size_t>(k) - clients.size()].join(); // it freed c
            s.called = Clock::now();
            // Probes from just before the call until the kernel refuses.
            probers.emplace_back([&lab, &queueMutex, &queueCv, &refused, client = &c, at = &s] {
                while (lab.connects(client->address, "192.0.2.1", nfttest::kPort, 1000) &&
                       Clock::now() - at->called < std::chrono::seconds(10))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                at->refused = Clock::now();
                const std::lock_guard lock(queueMutex);
                refused.push_back(client);
                queueCv.notify_one();
            });
            if (list_add({c.address}, 0, false) != 0)
                failure = "a block failed";
        }
        for (std::thread &t : probers)
            if (t.joinable())
                t.join();
    }
    {
        const std::lock_guard lock(queueMutex);
        done = true;
        queueCv.notify_one();
    }
    unblocker.join();
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::vector<double> ms;
    for (size_t k = 0; k < sample.size(); k++) {
        Sample &s = sample[k];
        s.committed = commits.block_of(clients[k % clients.size()].address, k / clients.size());
        if (s.committed)
            s.committed = std::max(*s.committed, s.called);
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
    ->ArgNames({"blocks", "every_ms"})
    ->Args({1000, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    smoke = smoke_run(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
