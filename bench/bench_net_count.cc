// One failed-login report on an attempt file of 100 000 live records of
// addresses from all over both families, counted per address (the default
// prefixes) beside the same report counted by network (IPv6 /64, IPv4 /24).
// Both run in every iteration on the same file, cut back to its size between
// runs, for a client that is not blocked; ratio = by network / per address
// (target <= 1.5).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>

#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRecords = 100000;
// Both timed reports start from a file of exactly this many bytes: truncating to it drops whatever
// a report appended and keeps the prepared records.
constexpr off_t kSize = off_t{kRecords} * off_t{sizeof(AutoBlockEntry)};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A random address as the lookup prints it: IPv4 away from 127/8, or global IPv6.
std::string random_address(std::mt19937_64 &rng, bool v4)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (v4) {
        uint32_t a = static_cast<uint32_t>(rng());
        // The shift reads the top octet because the value is still in host order here. Flipping
        // bit 30 moves both unwanted octets out of the way: 127 becomes 63 and 0 becomes 64.
        if ((a >> 24) == 127 || (a >> 24) == 0)
            a ^= 0x40000000;
        in_addr in{htonl(a)};
        inet_ntop(AF_INET, &in, text, sizeof text);
    } else {
        unsigned char b[16];
        uint64_t hi = rng(), lo = rng();
        for (int i = 0; i < 8; i++) {
            b[i] = static_cast<unsigned char>(hi >> (8 * i));
            b[8 + i] = static_cast<unsigned char>(lo >> (8 * i));
        }
        // Keeps the low four bits and forces the high ones to 2, so the first byte lands in 0x20
        // to 0x2f, within 2000::/3: 0xfe becomes 0x2e.
        b[0] = static_cast<unsigned char>(0x20 | (b[0] & 0x0f));
        inet_ntop(AF_INET6, b, text, sizeof text);
    }
    return text;
}

void settings(bool by_network)
{
    // The attempt limit is far above the number of records in the file, so no count reaches it.
    if (FILE *conf = std::fopen(VEXO_CONF_PATH, "we")) {
        std::fprintf(conf, "autoblock_attempts=\"1000000000\"\nautoblock_attempt_minutes=\"60\"\n"
                           "autoblock_expire_days=\"1\"\n%s",
                     by_network ? "autoblock_ipv6_prefix=\"64\"\nautoblock_ipv4_prefix=\"24\"\n" : "");
        std::fclose(conf);
    }
}

bool prepare()
{
    const std::string root = VEXO_ROOT_DIR;
    // The empty entry comes first because mkdir makes one level at a time and the root must exist
    // before its subdirectories. Directories already there are left as they are.
    for (const char *d : {"", "/etc", "/tmp", "/var", "/var/log", "/var/log/vexo"})
        ::mkdir((root + d).c_str(), 0755);
    ::chmod((root + "/tmp").c_str(), 01777);
    ::unlink(VEXO_DB_PATH);
    std::mt19937_64 rng(1);
    // All records share this one time, so they stay inside the 60-minute window only while the run
    // lasts less than that.
    int32_t now = static_cast<int32_t>(std::time(nullptr));
    // The vector zeroes its entries, so the bytes after each address's terminator reach the file
    // as zeros.
    std::vector<AutoBlockEntry> file(kRecords);
    for (int i = 0; i < kRecords; i++) {
        file[static_cast<size_t>(i)].time = now;
        std::snprintf(file[static_cast<size_t>(i)].ip, sizeof file[0].ip, "%s", random_address(rng, i % 2).c_str());
    }
    ::unlink(VEXO_ATTEMPT_PATH);
    int fd = ::open(VEXO_ATTEMPT_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, file.data(), static_cast<size_t>(kSize)) == kSize;
    ::fchmod(fd, 0666);
    ::close(fd);
    return ok;
}

void BM_FailedLoginByNetwork(benchmark::State &state)
{
    // The order matters: prepare deletes the database and the attempt file, so it runs only once
    // root and a sandbox root are confirmed.
    if (::geteuid() != 0 || std::string(VEXO_ROOT_DIR).empty() || !prepare()) {
        state.SkipWithError("needs root and a sandbox root");
        return;
    }
    std::mt19937_64 rng(2);
    double per_address = 0, by_network = 0;
    long n = 0;
    for (auto _ : state) {
        std::string client = random_address(rng, n % 2);
        settings(false);
        ::truncate(VEXO_ATTEMPT_PATH, kSize);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(VEXOAutoBlockFailLoginSetWithService(client.c_str(), "sshd"));
        auto t1 = Clock::now();
        // Rewriting the settings and cutting the file fall between t1 and t2, so neither report is
        // charged for them.
        settings(true);
        ::truncate(VEXO_ATTEMPT_PATH, kSize);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(VEXOAutoBlockFailLoginSetWithService(client.c_str(), "sshd"));
        auto t3 = Clock::now();
        per_address += seconds(t0, t1);
        by_network += seconds(t2, t3);
        n++;
        // Only the by-network time drives the benchmark's own figure and iteration count; the
        // per-address time shows in the counters alone.
        state.SetIterationTime(seconds(t2, t3));
    }
    if (n > 0 && per_address > 0) {
        state.counters["address_us"] = per_address / static_cast<double>(n) * 1e6;
        state.counters["network_us"] = by_network / static_cast<double>(n) * 1e6;
        // Both sums cover the same n iterations, so their quotient equals that of the means: 300
        // us over 200 us gives 1.5.
        state.counters["ratio"] = by_network / per_address;
    }
}
BENCHMARK(BM_FailedLoginByNetwork)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
