// Access decisions on a block database of 100 000 rows.
//
// CheckDeniedAsRoot: VEXOAutoBlockCheckDenied in a root process beside the
// floor of the database benchmark: one address lookup straight on SQLite
// (open, busy timeout, the stat that finds no legacy deny file, prepare,
// bind, step, finalize, close), the least any check of the database costs.
//
// CheckDeniedThroughTool: the same call by user 65534, which runs the setuid
// tool, beside the floor of starting and waiting for a setuid-root program
// that is linked like the tool and does nothing, plus the root check itself.
//
// CheckAsRootVsKeptHandle: VEXOAutoBlockCheckDenied (arg 0) or
// VEXOAutoBlockInWhiteList (arg 1) as root beside the floor of a design that
// keeps one handle open across calls: the status statement and the network
// span lookup prepared once, and per call the settings read of the check, a
// stat of the database, the two lookups. (The library keeps nothing open; a
// writer has left it the lists snapshot.)
//
// All report lib_us, floor_us and ratio = lib / floor; the iteration time
// is the library's alone. The smoke run (--benchmark_min_time=0.01) fills a
// hundredth of the rows.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <grp.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "db_floor.h"
#include "platform/vexocore.h"
#include "smoke_run.h"
#include "vexoautoblock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 100000;
constexpr uid_t kNobody = 65534;
constexpr const char *kNoopPath = VEXO_ROOT_DIR "/usr/vexo/bin/vexoautoblock-noop";

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string row_address(int i)
{
    char text[46];
    std::snprintf(text, sizeof text, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return text;
}

bool smoke = false;

// The rows a case asks for, a hundredth of them in the smoke run.
int rows_of(int64_t asked) { return static_cast<int>(smoke ? asked / 100 : asked); }

// The i-th address of a walk that spreads over the whole table.
std::string probe(long n) { return row_address(static_cast<int>((n * 7919) % rows_of(kRows))); }

// Lays out the sandbox and fills the database with rows_of(rows) deny rows
// (the first rows_of(kRows) of them probed), again only when the count
// changes. Empty on success, else why not.
std::string prepare_database(int64_t asked = kRows)
{
    const int rows = rows_of(asked);
    static int prepared = 0;
    if (prepared == rows)
        return "";
    prepared = 0;
    std::string why = [rows] () -> std::string {
        if (std::string(VEXO_ROOT_DIR).empty())
            return "benchmarks run only against a sandbox root";
        for (const char *dir : {"/etc", "/tmp", "/var", "/var/log", "/var/log/vexo", "/usr", "/usr/vexo", "/usr/vexo/bin"})
            ::mkdir((std::string(VEXO_ROOT_DIR) + dir).c_str(), 0755);
        ::chmod(VEXO_ROOT_DIR "/tmp", 01777);
        if (std::FILE *f = std::fopen(VEXO_CONF_PATH, "we")) {
            std::fputs("autoblock_attempts=\"3\"\nautoblock_attempt_minutes=\"10\"\nautoblock_expire_days=\"1\"\n", f);
            std::fclose(f);
        }
        ::chmod(VEXO_CONF_PATH, 0644);
        ::unlink(VEXO_DB_PATH);
        ::unlink(VEXO_LEGACY_DENY_PATH);
        sqlite3 *db = nullptr;
        if (VEXOAutoBlockDBOpen(&db) < 0)
            return "cannot create the database";
        bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (int i = 0; ok && i < rows; i++) {
            std::string ip = row_address(i);
            char standard[46];
            ok = VEXOAutoBlockIPToStandardFormat(ip.c_str(), standard, sizeof standard) == 0 &&
                 VEXOAutoBlockDBIPAdd(db, ip.c_str(), standard, static_cast<int32_t>(::time(nullptr)), 0, 1, 1) == 0;
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        VEXOAutoBlockDBClose(db);
        // One block through the library, as on a running system: it adds the
        // network tables and leaves the lists snapshot.
        ok = ok && VEXOAutoBlockIPAddWithService("192.0.2.77", "bench") == 0;
        return ok ? "" : "cannot fill the database";
    }();
    if (why.empty())
        prepared = rows;
    return why;
}

// Whether the case may run: as root (why not, otherwise) and on the
// prepared database; else the case is skipped with the reason.
bool prepared_as_root(benchmark::State &state, const char *whyRoot)
{
    if (::geteuid() != 0) {
        state.SkipWithError(whyRoot);
        return false;
    }
    if (const std::string why = prepare_database(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

// The database floor: one status lookup straight on SQLite. 1 when denied.
int floor_lookup(const char *present) { return floor_status_lookup(present) == 1; }

// Times root's denial check beside the database floor, address by address.
void check_beside_database_floor(benchmark::State &state)
{
    double lib = 0, floor = 0;
    long n = 0;
    for (auto _ : state) {
        std::string address = probe(n++);
        auto t0 = Clock::now();
        int denied = VEXOAutoBlockCheckDenied(address.c_str());
        auto t1 = Clock::now();
        int floor_denied = floor_lookup(address.c_str());
        auto t2 = Clock::now();
        if (denied != 1 || floor_denied != 1) {
            state.SkipWithError("a row was not found denied");
            break;
        }
        lib += seconds(t0, t1);
        floor += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    if (n > 0 && floor > 0) {
        state.counters["lib_us"] = lib / static_cast<double>(n) * 1e6;
        state.counters["floor_us"] = floor / static_cast<double>(n) * 1e6;
        state.counters["ratio"] = lib / floor;
    }
}

void BM_CheckDeniedAsRoot(benchmark::State &state)
{
    if (!prepared_as_root(state, "needs root: the root branch opens the database"))
        return;
    check_beside_database_floor(state);
}
BENCHMARK(BM_CheckDeniedAsRoot)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The kept-handle floor: opened once, statements prepared once.
class KeptHandle {
public:
    KeptHandle()
    {
        if (sqlite3_open_v2(VEXO_DB_PATH, &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return;
        sqlite3_busy_timeout(db_, 3000);
        sqlite3_prepare_v2(db_, "SELECT * FROM AutoBlockIP WHERE IP = @ip;", -1, &status_, nullptr);
        sqlite3_prepare_v2(db_,
                           "SELECT End,AllowExpire,DenyExpire FROM AutoBlockNetSpan WHERE Start<=?1 ORDER BY Start "
                           "DESC LIMIT 1",
                           -1, &span_, nullptr);
    }
    ~KeptHandle()
    {
        sqlite3_finalize(status_);
        sqlite3_finalize(span_);
        sqlite3_close(db_);
    }
    bool ok() const { return status_ != nullptr && span_ != nullptr; }
    // 1 when the address's row is a deny row; the settings and the stat as
    // a check would make them, and the network lookup of an address in
    // IPv6 space (IPv4 addresses mapped).
    int denied(const char *present, bool readSettings)
    {
        if (readSettings)
            benchmark::DoNotOptimize(VEXOAutoBlockIsEnabled());
        struct stat st;
        benchmark::DoNotOptimize(::stat(VEXO_DB_PATH, &st));
        sqlite3_bind_text(status_, 1, present, -1, SQLITE_STATIC);
        int deny = sqlite3_step(status_) == SQLITE_ROW ? sqlite3_column_int(status_, 3) : 0;
        sqlite3_reset(status_);
        unsigned char bytes[16] = {};
        bytes[10] = bytes[11] = 0xff;
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(present, "%u.%u.%u.%u", &a, &b, &c, &d);
        bytes[12] = static_cast<unsigned char>(a);
        bytes[13] = static_cast<unsigned char>(b);
        bytes[14] = static_cast<unsigned char>(c);
        bytes[15] = static_cast<unsigned char>(d);
        sqlite3_bind_blob(span_, 1, bytes, sizeof bytes, SQLITE_STATIC);
        benchmark::DoNotOptimize(sqlite3_step(span_));
        sqlite3_reset(span_);
        return deny;
    }

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *status_ = nullptr;
    sqlite3_stmt *span_ = nullptr;
};

void BM_CheckAsRootVsKeptHandle(benchmark::State &state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the root branch reads the database");
        return;
    }
    if (const std::string why = prepare_database(state.range(1)); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool denial = state.range(0) == 0;
    KeptHandle kept;
    if (!kept.ok()) {
        state.SkipWithError("cannot prepare the kept handle");
        return;
    }
    double lib = 0, floor = 0;
    long n = 0;
    for (auto _ : state) {
        std::string address = probe(n++);
        auto t0 = Clock::now();
        int answer = denial ? VEXOAutoBlockCheckDenied(address.c_str()) : VEXOAutoBlockInWhiteList(address.c_str());
        auto t1 = Clock::now();
        int floor_denied = kept.denied(address.c_str(), denial);
        auto t2 = Clock::now();
        if (answer != (denial ? 1 : 0) || floor_denied != 1) {
            state.SkipWithError("a row was not found denied");
            break;
        }
        lib += seconds(t0, t1);
        floor += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    if (n > 0 && floor > 0) {
        state.counters["lib_us"] = lib / static_cast<double>(n) * 1e6;
        state.counters["floor_us"] = floor / static_cast<double>(n) * 1e6;
        state.counters["ratio"] = lib / floor;
    }
}
BENCHMARK(BM_CheckAsRootVsKeptHandle)
    ->ArgNames({"allow_list", "rows"})
    ->Args({0, kRows})
    ->Args({1, kRows})
    ->Args({0, 10 * kRows})
    ->Args({1, 10 * kRows})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The root check after a writer other than the library changed the database:
// the snapshot no longer names it, so the check asks SQLite until the
// library writes again. The floor is the database benchmark's.
void BM_CheckAfterForeignWriter(benchmark::State &state)
{
    if (!prepared_as_root(state, "needs root: the root branch opens the database"))
        return;
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "UPDATE AutoBlockIP SET RecordTime = RecordTime WHERE IP = '192.0.2.77'", nullptr,
                           nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!ok) {
        state.SkipWithError("the foreign write failed");
        return;
    }
    check_beside_database_floor(state);
    // The next benchmark starts from a snapshot again.
    VEXOAutoBlockIPAddWithService("192.0.2.77", "bench");
}
BENCHMARK(BM_CheckAfterForeignWriter)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Puts a build output at path, root's and setuid.
bool install_setuid(const char *from, const char *path)
{
    std::error_code ec;
    std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && ::chown(path, 0, 0) == 0 && ::chmod(path, 04755) == 0;
}

// Real and effective user and group 65534 while it lives; root's ids stay
// saved, so they come back at the end. Supplementary groups are dropped by
// the caller for the whole benchmark.
class AsNobody {
public:
    AsNobody() { ok_ = ::setresgid(kNobody, kNobody, 0) == 0 && ::setresuid(kNobody, kNobody, 0) == 0; }
    ~AsNobody()
    {
        if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0)
            std::abort(); // never carry on with half the ids
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Why user 65534 cannot run the setuid tool in the sandbox, or empty.
std::string tool_unusable_reason()
{
    struct statvfs sv;
    if (::statvfs(VEXO_ROOT_DIR, &sv) == 0 && (sv.f_flag & ST_NOSUID) != 0)
        return "the sandbox root is on a nosuid mount";
    if (!install_setuid(BENCH_TOOL, VEXO_TOOL_PATH) || !install_setuid(BENCH_NOOP, kNoopPath))
        return "cannot install the setuid programs in the sandbox";
    AsNobody nobody;
    if (!nobody.ok())
        return "cannot switch to user 65534";
    if (::access(VEXO_TOOL_PATH, X_OK) != 0)
        return "the sandbox root is not reachable by user 65534";
    if (VEXOAutoBlockCheckDenied(probe(0).c_str()) != 1 || VLIBCExec(kNoopPath, nullptr, nullptr, nullptr, nullptr) != 0)
        return "the setuid tool does not answer for user 65534";
    return {};
}

void BM_CheckDeniedThroughTool(benchmark::State &state)
{
    if (!prepared_as_root(state, "needs root to switch to user 65534 and to install the setuid tool"))
        return;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    ::setgroups(0, nullptr);
    if (std::string why = tool_unusable_reason(); !why.empty()) {
        ::setgroups(groups.size(), groups.data());
        state.SkipWithError(why.c_str());
        return;
    }
    double lib = 0, floor = 0;
    long n = 0;
    for (auto _ : state) {
        std::string address = probe(n++);
        Clock::time_point t0, t1, t2;
        int denied, noop;
        {
            AsNobody nobody;
            t0 = Clock::now();
            denied = VEXOAutoBlockCheckDenied(address.c_str());
            t1 = Clock::now();
            noop = VLIBCExec(kNoopPath, "--deny", address.c_str(), nullptr, nullptr);
            t2 = Clock::now();
        }
        auto t3 = Clock::now();
        int root_denied = VEXOAutoBlockCheckDenied(address.c_str());
        auto t4 = Clock::now();
        if (denied != 1 || noop != 0 || root_denied != 1) {
            state.SkipWithError("a row was not found denied");
            break;
        }
        lib += seconds(t0, t1);
        floor += seconds(t1, t2) + seconds(t3, t4);
        state.SetIterationTime(seconds(t0, t1));
    }
    ::setgroups(groups.size(), groups.data());
    if (n > 0 && floor > 0) {
        state.counters["lib_us"] = lib / static_cast<double>(n) * 1e6;
        state.counters["floor_us"] = floor / static_cast<double>(n) * 1e6;
        state.counters["ratio"] = lib / floor;
    }
}
BENCHMARK(BM_CheckDeniedThroughTool)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    smoke = smoke_run(argc, argv);
    return run_benchmarks(argc, argv);
}
