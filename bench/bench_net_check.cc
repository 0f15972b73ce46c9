// VEXOAutoBlockCheckDenied as root with 100 000 network entries of mixed
// lengths beside the same check with none.
//
// Two databases of the same 1 000 address rows: one whose network tables are
// empty, one with 100 000 networks (IPv4 /8../32 and IPv6 /16../128, nested
// and disjoint, allow and deny), each with the lists snapshot a writer of the
// library left for it. Each iteration moves one and then the other, with its
// snapshot, to the paths the library uses (outside the timing) and checks
// the same address in both; the address is no row of its own, so both
// checks make the network lookup. Reports none_us, nets_us and ratio =
// nets / none (target <= 1.2).
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "calls/cidr.h"
#include "core/paths.h"
#include "db/net_store.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexo::net::Bytes;
constexpr int kNetworks = 100000;
const std::string kEmpty = ".none";
const std::string kFull = ".nets";

// Moves one database, with the lists snapshot that names it, to or from the
// paths the library uses.
void swap_in(const std::string &which)
{
    ::rename((VEXO_DB_PATH + which).c_str(), VEXO_DB_PATH);
    ::rename((VEXO_SNAPSHOT_PATH + which).c_str(), VEXO_SNAPSHOT_PATH);
}
void swap_out(const std::string &which)
{
    ::rename(VEXO_DB_PATH, (VEXO_DB_PATH + which).c_str());
    ::rename(VEXO_SNAPSHOT_PATH, (VEXO_SNAPSHOT_PATH + which).c_str());
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

Bytes random_address(std::mt19937_64 &rng, bool v4)
{
    Bytes a{};
    uint64_t hi = rng(), lo = rng();
    for (int i = 0; i < 8; i++) {
        a[i] = static_cast<uint8_t>(hi >> (8 * i));
        a[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
    if (v4) {
        for (int i = 0; i < 10; i++)
            a[i] = 0;
        a[10] = a[11] = 0xff;
        if (a[12] == 127)
            a[12] = 128; // never loopback
    } else {
        a[0] = static_cast<uint8_t>(0x20 | (a[0] & 0x0f)); // global unicast, away from ::1
    }
    return a;
}

bool make_database(const std::string &path, int networks)
{
    ::unlink(VEXO_DB_PATH);
    sqlite3 *db = nullptr;
    if (VEXOAutoBlockDBOpen(&db) < 0)
        return false;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK && vexo::net::ensure_net_tables(db);
    for (int i = 0; ok && i < 1000; i++) {
        char ip[46], standard[46];
        std::snprintf(ip, sizeof ip, "203.0.%d.%d", i / 256, i % 256);
        ok = VEXOAutoBlockIPToStandardFormat(ip, standard, sizeof standard) == 0 &&
             VEXOAutoBlockDBIPAdd(db, ip, standard, static_cast<int32_t>(::time(nullptr)), 0, 1, 1) == 0;
    }
    sqlite3_stmt *put = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT OR IGNORE INTO AutoBlockNet(First,Last,Prefix,RecordTime,ExpireTime,Deny) "
                                  "VALUES(?1,?2,?3,?4,0,?5)",
                                  -1, &put, nullptr) == SQLITE_OK;
    std::mt19937_64 rng(42);
    // Exactly that many entries: a network drawn twice is drawn again.
    for (int i = 0, stored = 0; ok && stored < networks; i++) {
        bool v4 = i % 2 == 0;
        int prefix = v4 ? 96 + 8 + static_cast<int>(rng() % 25) : 16 + static_cast<int>(rng() % 113);
        vexo::net::Network n = vexo::net::network_of(random_address(rng, v4), prefix);
        sqlite3_reset(put);
        sqlite3_bind_blob(put, 1, n.first.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(put, 2, n.last.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_int(put, 3, n.prefix);
        sqlite3_bind_int64(put, 4, ::time(nullptr));
        sqlite3_bind_int(put, 5, i % 3 != 0);
        ok = sqlite3_step(put) == SQLITE_DONE;
        stored += sqlite3_changes(db);
    }
    sqlite3_finalize(put);
    ok = ok && vexo::net::net_rebuild_spans(db) && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    VEXOAutoBlockDBClose(db);
    // A writer of the library leaves the snapshot the root checks read.
    VLIBCSzList *none = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&none, "192.0.2.0/24");
    ok = ok && VEXOAutoBlockNetListDel(none) == 0 && ::access(VEXO_SNAPSHOT_PATH, F_OK) == 0;
    VLIBCSzListFree(none);
    if (ok)
        swap_out(path);
    return ok;
}

const std::string &prepare()
{
    static const std::string why = []() -> std::string {
        if (std::string(VEXO_ROOT_DIR).empty())
            return "benchmarks run only against a sandbox root";
        for (const char *dir : {"/etc", "/tmp", "/var", "/var/log", "/var/log/vexo"})
            ::mkdir((std::string(VEXO_ROOT_DIR) + dir).c_str(), 0755);
        if (std::FILE *f = std::fopen(VEXO_CONF_PATH, "we")) {
            std::fputs("autoblock_attempts=\"3\"\nautoblock_attempt_minutes=\"10\"\nautoblock_expire_days=\"1\"\n", f);
            std::fclose(f);
        }
        ::unlink(VEXO_LEGACY_DENY_PATH);
        if (!make_database(kEmpty, 0) || !make_database(kFull, kNetworks))
            return "cannot build the databases";
        return "";
    }();
    return why;
}

void BM_CheckDeniedWithNetworks(benchmark::State &state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the root branch opens the database");
        return;
    }
    if (const std::string &why = prepare(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::mt19937_64 rng(7);
    double none = 0, nets = 0;
    long n = 0;
    for (auto _ : state) {
        Bytes a = random_address(rng, n % 2 == 0);
        vexo::net::Network host = vexo::net::network_of(a, 128);
        std::string text = vexo::net::format_network(host);
        text.resize(text.rfind('/'));
        swap_in(kEmpty);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(VEXOAutoBlockCheckDenied(text.c_str()));
        auto t1 = Clock::now();
        swap_out(kEmpty);
        swap_in(kFull);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(VEXOAutoBlockCheckDenied(text.c_str()));
        auto t3 = Clock::now();
        swap_out(kFull);
        none += seconds(t0, t1);
        nets += seconds(t2, t3);
        n++;
        state.SetIterationTime(seconds(t2, t3));
    }
    if (n > 0 && none > 0) {
        state.counters["none_us"] = none / static_cast<double>(n) * 1e6;
        state.counters["nets_us"] = nets / static_cast<double>(n) * 1e6;
        state.counters["ratio"] = nets / none;
    }
}
BENCHMARK(BM_CheckDeniedWithNetworks)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
