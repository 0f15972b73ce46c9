// The record walker against its floor: the same file opened, locked, mapped
// chunk by chunk and scanned by the smallest loop that does the same test on
// every record. Both run alternately in each iteration; the reported time is
// the walker's, with the floor's beside it and their ratio.
//
// Every record is live and inside the window, the address looked for is in
// none of them, so each run compares every record (FIND_IP absent); CLEAR_IP
// does the same scan through a writable mapping under the exclusive lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "vexoautoblock.h"

namespace {

constexpr int32_t kWindow = 600;
constexpr const char *kAbsent = "192.0.2.77";
constexpr size_t kChunkBytes = AUTOBLOCK_CHUNK_RECORDS * sizeof(AutoBlockEntry);

// One scratch directory per run, removed at exit.
struct Scratch {
    std::string dir;
    Scratch()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vexo-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Scratch &scratch()
{
    static Scratch s;
    return s;
}

int32_t now_seconds() { return static_cast<int32_t>(::time(nullptr)); }

// The file of n records, written once per size with one write.
const std::string &records_file(int n)
{
    static std::map<int, std::string> files;
    auto it = files.find(n);
    if (it != files.end())
        return it->second;
    std::string file = scratch().dir + "/records-" + std::to_string(n);
    std::vector<AutoBlockEntry> records(static_cast<size_t>(n));
    const int32_t now = now_seconds();
    for (int i = 0; i < n; i++) {
        AutoBlockEntry &e = records[static_cast<size_t>(i)];
        e.time = now - (i % 300);
        std::snprintf(e.ip, sizeof e.ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const size_t bytes = records.size() * sizeof(AutoBlockEntry);
    if (fd < 0 || ::write(fd, records.data(), bytes) != static_cast<ssize_t>(bytes))
        std::abort();
    ::close(fd);
    return files.emplace(n, file).first->second;
}

enum class Mode { Find, Clear };

// The floor: open, lock, map each chunk, test each record, unmap, unlock.
int floor_scan(const std::string &file, int32_t size, Mode mode, int32_t now)
{
    const bool write = mode == Mode::Clear;
    int fd = ::open(file.c_str(), (write ? O_RDWR | O_NOFOLLOW : O_RDONLY) | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        std::abort();
    int found = 0;
    for (size_t offset = 0; offset < static_cast<size_t>(size); offset += kChunkBytes) {
        const size_t length = std::min(kChunkBytes, static_cast<size_t>(size) - offset);
        void *map = ::mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                           static_cast<off_t>(offset));
        if (map == MAP_FAILED)
            std::abort();
        auto *records = static_cast<AutoBlockEntry *>(map);
        for (size_t i = 0, n = length / sizeof(AutoBlockEntry); i < n; i++) {
            AutoBlockEntry &e = records[i];
            if (e.time == 0 || e.ip[0] == '\0' ||
                static_cast<uint32_t>(e.time) + static_cast<uint32_t>(kWindow) <= static_cast<uint32_t>(now))
                continue;
            if (std::strcmp(e.ip, kAbsent) == 0) {
                if (write)
                    std::memset(&e, 0, sizeof e);
                else
                    found = 1;
            }
        }
        ::munmap(map, length);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return found;
}

int walker_scan(const std::string &file, int32_t size, Mode mode, int32_t now)
{
    const bool write = mode == Mode::Clear;
    AutoBlockMmapParam p{};
    p.prot = write ? PROT_READ | PROT_WRITE : PROT_READ;
    p.mapFlags = MAP_SHARED;
    p.action = write ? AUTOBLOCK_MMAP_CLEAR_IP : AUTOBLOCK_MMAP_FIND_IP;
    p.lockOperation = (write ? LOCK_EX : LOCK_SH) | LOCK_NB;
    p.openFlags = write ? O_RDWR | O_NOFOLLOW : O_RDONLY;
    p.fileSize = size;
    p.startOffset = 0;
    p.now = now;
    p.windowSeconds = kWindow;
    p.path = file.c_str();
    const char *texts[] = {kAbsent};
    int r = AutoBlockIMmapProcess(&p, -1, texts);
    if (r < 0)
        std::abort();
    return r;
}

void run(benchmark::State &state, Mode mode)
{
    const int n = static_cast<int>(state.range(0));
    const std::string &file = records_file(n);
    const auto size = static_cast<int32_t>(static_cast<size_t>(n) * sizeof(AutoBlockEntry));
    const int32_t now = now_seconds();
    using clock = std::chrono::steady_clock;
    double walker_s = 0, floor_s = 0;
    bool walker_first = true;
    for (auto _ : state) {
        double w = 0, f = 0;
        for (int pass = 0; pass < 2; pass++) {
            const bool walker = (pass == 0) == walker_first;
            auto t0 = clock::now();
            int r = walker ? walker_scan(file, size, mode, now) : floor_scan(file, size, mode, now);
            auto t1 = clock::now();
            benchmark::DoNotOptimize(r);
            (walker ? w : f) = std::chrono::duration<double>(t1 - t0).count();
        }
        walker_first = !walker_first;
        walker_s += w;
        floor_s += f;
        state.SetIterationTime(w);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["records"] = n;
    state.counters["walker_us"] = walker_s / iterations * 1e6;
    state.counters["floor_us"] = floor_s / iterations * 1e6;
    state.counters["ratio"] = floor_s > 0 ? walker_s / floor_s : 0;
}

void BM_FindIpAbsent(benchmark::State &state) { run(state, Mode::Find); }
void BM_ClearIp(benchmark::State &state) { run(state, Mode::Clear); }

} // namespace

BENCHMARK(BM_FindIpAbsent)->Arg(4096)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClearIp)->Arg(4096)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
