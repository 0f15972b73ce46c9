// A burst of failed logins: 16 root processes, released together through a
// pipe, each report 200 failures of its own address, against a floor doing
// the same scan-and-append work per report with a blocking flock (the kernel
// hands the lock over the moment it is free; the library polls, so that a
// local user holding the lock can never stall it). `ratio` is the library's
// burst time over the floor's, both measured in every iteration; `slowest_ms`
// is the longest single library report, `lost` the attempts missing from the
// attempt file and the pending store afterwards (0 expected).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

constexpr int kProcesses = 16;
constexpr int kReports = 200;
constexpr int64_t kWindow = 3600;

using Clock = std::chrono::steady_clock;

bool prepare()
{
    const std::string root = VEXO_ROOT_DIR;
    for (const char *d : {"", "/etc", "/tmp", "/var", "/var/log", "/var/log/vexo"})
        ::mkdir((root + d).c_str(), 0755);
    ::unlink(VEXO_DB_PATH);
    ::unlink(VEXO_PENDING_PATH);
    // A threshold that is never reached: every report counts and places.
    FILE *conf = std::fopen(VEXO_CONF_PATH, "we");
    if (conf == nullptr)
        return false;
    std::fprintf(conf, "autoblock_attempts=\"1000000000\"\nautoblock_attempt_minutes=\"60\"\n"
                       "autoblock_expire_days=\"1\"\n");
    std::fclose(conf);
    return true;
}

// The floor's report: blocking lock, one read pass, one placement, no settings.
void floor_report(const char *address)
{
    int fd = ::open(VEXO_ATTEMPT_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        std::_Exit(2);
    struct stat st;
    ::fstat(fd, &st);
    const int64_t now = std::time(nullptr);
    AutoBlockEntry attempt{};
    attempt.time = static_cast<int32_t>(now);
    std::snprintf(attempt.ip, sizeof attempt.ip, "%s", address);
    static AutoBlockEntry buffer[2048];
    off_t placed = -1;
    int count = 1;
    for (off_t off = 0; off < st.st_size; off += static_cast<off_t>(sizeof buffer)) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, off);
        if (got <= 0)
            break;
        for (size_t i = 0, n = static_cast<size_t>(got) / sizeof(AutoBlockEntry); i < n; i++) {
            const AutoBlockEntry &e = buffer[i];
            if (e.time != 0 && e.ip[0] != '\0' && now < e.time + kWindow) {
                count += std::strcmp(e.ip, address) == 0;
            } else if (placed < 0) {
                placed = off + static_cast<off_t>(i * sizeof(AutoBlockEntry));
            }
        }
    }
    if (::pwrite(fd, &attempt, sizeof attempt, placed >= 0 ? placed : st.st_size) != sizeof attempt)
        std::_Exit(3);
    benchmark::DoNotOptimize(count);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// Runs the burst; returns its wall time and the slowest report in seconds.
std::pair<double, double> burst(bool library)
{
    ::unlink(VEXO_ATTEMPT_PATH);
    int go[2], slowest[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(slowest, O_CLOEXEC) != 0)
        std::abort();
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; p++) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) != 0)
                std::_Exit(4);
            char address[32];
            std::snprintf(address, sizeof address, "198.51.100.%d", p + 1);
            double worst = 0;
            for (int i = 0; i < kReports; i++) {
                auto t0 = Clock::now();
                if (library)
                    VEXOAutoBlockFailLoginSetWithService(address, "bench");
                else
                    floor_report(address);
                worst = std::max(worst, std::chrono::duration<double>(Clock::now() - t0).count());
            }
            if (::write(slowest[1], &worst, sizeof worst) != sizeof worst)
                std::_Exit(5);
            std::_Exit(0);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(slowest[1]);
    auto start = Clock::now();
    ::close(go[1]); // every child reads end of file at once: the start
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double worst = 0, w = 0;
    while (::read(slowest[0], &w, sizeof w) == sizeof w)
        worst = std::max(worst, w);
    ::close(slowest[0]);
    return {wall, worst};
}

// Attempts in the attempt file plus those still pending.
int64_t recorded()
{
    struct stat st;
    int64_t n = 0;
    if (::stat(VEXO_ATTEMPT_PATH, &st) == 0)
        n += st.st_size / static_cast<off_t>(sizeof(AutoBlockEntry));
    if (::stat(VEXO_PENDING_PATH, &st) == 0)
        n += st.st_size / 48;
    return n;
}

void BM_Burst(benchmark::State &state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: unprivileged reports go to the privileged tool");
        return;
    }
    if (!prepare()) {
        state.SkipWithError("cannot write the settings");
        return;
    }
    double library = 0, floor = 0, slowest = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        auto [lib_wall, lib_worst] = burst(true);
        lost += kProcesses * kReports - recorded();
        auto [floor_wall, floor_worst] = burst(false);
        benchmark::DoNotOptimize(floor_worst);
        library += lib_wall;
        floor += floor_wall;
        slowest = std::max(slowest, lib_worst);
        state.SetIterationTime(lib_wall);
    }
    if (floor > 0) {
        state.counters["ratio"] = library / floor;
        state.counters["floor_ms"] = benchmark::Counter(floor * 1e3, benchmark::Counter::kAvgIterations);
        state.counters["slowest_ms"] = slowest * 1e3;
        state.counters["lost"] = static_cast<double>(lost);
    }
    ::unlink(VEXO_ATTEMPT_PATH);
    ::unlink(VEXO_PENDING_PATH);
}

} // namespace

BENCHMARK(BM_Burst)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
