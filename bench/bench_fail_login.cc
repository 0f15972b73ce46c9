// One failed-login report for an address that is not blocked, on attempt
// files of 4096, 100 000 and 1 000 000 live records, beside the floor: the
// same pass written as a minimal loop (open, lock, map chunk by chunk, scan,
// one append, close). Both run in every iteration on the same file, which is
// cut back to its size between runs; `ratio` is library time / floor time.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

constexpr const char *kClient = "192.0.2.1";
// Also the step between the mmap offsets in floor_report, so it must stay a multiple of the page
// size. Otherwise mmap fails on the second chunk, the scan stops early, and the count still comes
// out as 1.
constexpr off_t kChunk = off_t{AUTOBLOCK_CHUNK_RECORDS} * off_t{sizeof(AutoBlockEntry)};

// Fills the attempt file with addresses that are distinct up to 2^24 records and never equal
// kClient. Record 999999, for example, becomes 10.15.66.63.
bool prepare(int64_t records)
{
    const std::string root = VEXO_ROOT_DIR;
    // The empty entry creates the root itself before its subdirectories. Results are ignored
    // because the directories may already exist; a missing one shows up when a file is opened
    // below.
    for (const char *d : {"", "/etc", "/tmp", "/var", "/var/log", "/var/log/vexo"})
        ::mkdir((root + d).c_str(), 0755);
    ::unlink(VEXO_DB_PATH);
    // A threshold that is never reached: every report counts and appends.
    FILE *conf = std::fopen(VEXO_CONF_PATH, "we");
    if (conf == nullptr)
        return false;
    std::fprintf(conf, "autoblock_attempts=\"1000000000\"\nautoblock_attempt_minutes=\"60\"\n"
                       "autoblock_expire_days=\"1\"\n");
    std::fclose(conf);

    // All records share this one time, so they stay live for an hour. Past that, the floor would
    // overwrite the first record and clear the rest, and truncating would not bring them back.
    int32_t now = static_cast<int32_t>(std::time(nullptr));
    std::vector<AutoBlockEntry> file(static_cast<size_t>(records));
    for (int64_t i = 0; i < records; i++) {
        AutoBlockEntry &e = file[static_cast<size_t>(i)];
        e.time = now;
        std::snprintf(e.ip, sizeof e.ip, "10.%d.%d.%d", static_cast<int>((i >> 16) & 255),
                      static_cast<int>((i >> 8) & 255), static_cast<int>(i & 255));
    }
    ::unlink(VEXO_ATTEMPT_PATH);
    int fd = ::open(VEXO_ATTEMPT_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    size_t bytes = file.size() * sizeof(AutoBlockEntry);
    // A short write counts as failure, so a file with too few records is never timed.
    bool ok = ::write(fd, file.data(), bytes) == static_cast<ssize_t>(bytes);
    ::fchmod(fd, 0666);
    ::close(fd);
    return ok;
}

// The floor: the least work one counted, appended attempt needs.
int floor_report(const char *address, int64_t window)
{
    int fd = ::open(VEXO_ATTEMPT_PATH, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A lock held elsewhere gives -1 at once instead of a wait, and the caller then skips the
    // benchmark.
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        ::close(fd);
        return -1;
    }
    struct stat st;
    ::fstat(fd, &st);
    int64_t now = std::time(nullptr);
    AutoBlockEntry attempt{};
    attempt.time = static_cast<int32_t>(now);
    std::snprintf(attempt.ip, sizeof attempt.ip, "%s", address);
    size_t len = std::strlen(address);
    // Starts at 1 for the attempt being reported, which is not in the file yet.
    int count = 1;
    bool placed = false;
    for (off_t off = 0; off < st.st_size; off += kChunk) {
        size_t length = static_cast<size_t>(std::min(kChunk, st.st_size - off));
        void *map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off);
        if (map == MAP_FAILED)
            break;
        auto *r = static_cast<AutoBlockEntry *>(map);
        for (size_t i = 0, n = length / sizeof(AutoBlockEntry); i < n; i++) {
            if (r[i].time == 0 || r[i].ip[0] == '\0') {
                if (!placed) {
                    r[i] = attempt;
                    placed = true;
                }
            } else if (now < r[i].time + window) {
                size_t k = 0;
                while (k < len && r[i].ip[k] == address[k])
                    k++;
                count += k == len && r[i].ip[len] == '\0';
            } else if (!placed) {
                r[i] = attempt;
                placed = true;
            } else {
                // The attempt already has a slot, so further expired records are zeroed and read
                // as free on the next pass.
                r[i] = AutoBlockEntry{};
            }
        }
        ::munmap(map, length);
    }
    // Nothing has moved the file offset, so only O_APPEND sends this write to the end; without it,
    // the first record would be overwritten.
    if (!placed && ::write(fd, &attempt, sizeof attempt) < 0)
        count = -1;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return count;
}

double seconds_of(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

void BM_FailLoginSet(benchmark::State &state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: unprivileged reports go to the privileged tool");
        return;
    }
    const int64_t records = state.range(0);
    if (!prepare(records)) {
        state.SkipWithError("cannot write the attempt file");
        return;
    }
    // With every record live, both reports append, so cutting back to this size removes exactly
    // the record just added.
    const off_t size = static_cast<off_t>(records) * static_cast<off_t>(sizeof(AutoBlockEntry));
    double library = 0, floor = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = VEXOAutoBlockFailLoginSetWithService(kClient, "bench");
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rc);
        ::truncate(VEXO_ATTEMPT_PATH, size);
        auto t2 = std::chrono::steady_clock::now();
        int count = floor_report(kClient, 3600);
        auto t3 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(count);
        ::truncate(VEXO_ATTEMPT_PATH, size);
        // A count of 1 also shows that the cut worked: a kClient record left in the file would
        // make it 2.
        if (rc != 0 || count != 1) {
            state.SkipWithError("a report failed");
            break;
        }
        library += seconds_of(t0, t1);
        floor += seconds_of(t2, t3);
        state.SetIterationTime(seconds_of(t0, t1));
    }
    // The floor total is still 0 if the first iteration failed, and the division is then skipped.
    if (floor > 0) {
        state.counters["ratio"] = library / floor;
        state.counters["floor_us"] =
            benchmark::Counter(floor * 1e6, benchmark::Counter::kAvgIterations);
    }
    ::unlink(VEXO_ATTEMPT_PATH);
}

} // namespace

BENCHMARK(BM_FailLoginSet)->Arg(4096)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
