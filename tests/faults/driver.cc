#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sqlite3.h>
#include <sys/file.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc_fault.h"

namespace faults {
namespace {

using vexotest::fake::Kind;

constexpr int kMaxPoints = 20000; // an operation that allocates without end

bool platform(Fault f) { return f != Fault::Malloc && f != Fault::Sqlite; }

Kind kind_of(Fault f)
{
    switch (f) {
    case Fault::Lookup:
        return Kind::Lookup;
    case Fault::Hostname:
        return Kind::Hostname;
    case Fault::Settings:
        return Kind::Settings;
    case Fault::Exec:
        return Kind::Exec;
    case Fault::ListPush:
        return Kind::ListPush;
    case Fault::HashAlloc:
        return Kind::HashAlloc;
    case Fault::HashSet:
        return Kind::HashSet;
    case Fault::Trim:
        return Kind::Trim;
    case Fault::FileLock:
        return Kind::FileLock;
    default:
        return Kind::FileUnlock;
    }
}

const Kind kAllKinds[] = {Kind::Lookup,    Kind::Hostname, Kind::Settings, Kind::Exec,     Kind::ListPush,
                          Kind::HashAlloc, Kind::HashSet,  Kind::Trim,     Kind::FileLock, Kind::FileUnlock};

// The double's bookkeeping allocates on the first call of each kind; done
// here, before any window is armed, it never takes part in a malloc fault.
void prewarm_double()
{
    vexotest::fake::reset();
    for (Kind k : kAllKinds)
        vexotest::fake::fail_nth(k, 0);
}

// The sandbox files an operation works on, as bytes.
struct Golden {
    std::map<std::string, std::optional<std::string>> files;
};

const char *const kFiles[] = {VEXO_DB_PATH, VEXO_ATTEMPT_PATH, VEXO_LEGACY_DENY_PATH, VEXO_CONF_PATH,
                              VEXO_EVENTS_PATH, VEXO_NOTIFY_PATH};

// Read with plain read(): it runs several times per run of the driver.
std::optional<std::string> read_if_file(const char *path)
{
    struct stat st;
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string bytes;
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            bytes.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return bytes;
}

Golden capture()
{
    Golden g;
    for (const char *f : kFiles)
        g.files[f] = read_if_file(f);
    return g;
}

void restore(const Golden &g)
{
    ::unlink((std::string(VEXO_DB_PATH) + "-journal").c_str());
    for (const auto &[path, bytes] : g.files) {
        ::unlink(path.c_str());
        if (bytes) {
            mode_t mode = path == VEXO_DB_PATH ? 0600 : path == VEXO_ATTEMPT_PATH ? 0666 : 0644;
            vexotest::write_file(path, *bytes, mode);
        }
    }
}

struct Snapshot {
    int fds;
    mode_t mask;
    sqlite3_int64 sqlite_memory;
};

Snapshot snapshot()
{
    mode_t mask = ::umask(022);
    ::umask(mask);
    return {vexotest::open_fd_count(), mask, sqlite3_memory_used()};
}

// A flock that nobody holds any more can be taken at once through a new open
// file description, also from this process.
bool lock_free(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

// What drive() learnt from database files it already read. Thousands of runs
// leave the database in one of a few states, and reading one back means a
// new connection that parses the whole schema: a check asking for three
// rows, and the integrity check after it, would cost more than the run.
// The same bytes give the same rows and the same integrity answer, so those
// are kept by the file's bytes; only while drive() runs (nobody else holds a
// lock on the file then, and the lock check below is never skipped), and
// only without a journal beside the file, which a reader would roll back.
struct ReadCache {
    bool on = false;
    std::map<std::string, std::vector<vexotest::DbRow>> rows;
    std::set<std::string> intact;
};
ReadCache cache;

// The database's bytes when its answers may be kept.
std::optional<std::string> cacheable_image()
{
    if (!cache.on || ::access((std::string(VEXO_DB_PATH) + "-journal").c_str(), F_OK) == 0)
        return std::nullopt;
    return read_if_file(VEXO_DB_PATH);
}

// Bounds the memory of an operation that leaves ever new states.
template <typename C> void keep_bounded(C &c)
{
    if (c.size() >= 256)
        c.clear();
}

const std::vector<vexotest::DbRow> &db_rows_cached(std::vector<vexotest::DbRow> &fresh)
{
    std::optional<std::string> image = cacheable_image();
    if (!image) {
        fresh = vexotest::db_rows();
        return fresh;
    }
    auto it = cache.rows.find(*image);
    if (it == cache.rows.end()) {
        keep_bounded(cache.rows);
        it = cache.rows.emplace(std::move(*image), vexotest::db_rows()).first;
    }
    return it->second;
}

std::string integrity()
{
    struct stat st;
    if (::stat(VEXO_DB_PATH, &st) != 0 || st.st_size == 0)
        return "ok";
    std::optional<std::string> image = cacheable_image();
    const bool known_intact = image && cache.intact.count(*image) != 0;
    sqlite3 *db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(VEXO_DB_PATH, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (known_intact)
            answer = "ok";
        else if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
                 sqlite3_step(stmt) == SQLITE_ROW)
            answer = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        if (image && !known_intact && answer == "ok") {
            keep_bounded(cache.intact);
            cache.intact.insert(std::move(*image));
        }
        // No lock of SQLite's stays behind either: a write transaction begins.
        if (answer == "ok" && sqlite3_exec(db, "BEGIN IMMEDIATE;ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK)
            answer = std::string("database still locked: ") + sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return answer;
}

bool jsonl_parses(const char *path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!nlohmann::json::accept(line))
            return false;
    }
    return true;
}

// No mapping of any sandbox file is left in this process.
std::string sandbox_mapping()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(vexotest::root()) != std::string::npos)
            return line;
    return {};
}

void check_left_behind(const Snapshot &before, const std::optional<std::string> &legacy_before)
{
    Snapshot now = snapshot();
    EXPECT_EQ(now.fds, before.fds) << "descriptors left open";
    EXPECT_EQ(now.mask, before.mask) << "umask not restored";
    EXPECT_EQ(now.sqlite_memory, before.sqlite_memory) << "SQLite memory (a handle or statement) left behind";
    EXPECT_EQ(sandbox_mapping(), "") << "mapping left behind";
    for (const char *f : {VEXO_ATTEMPT_PATH, VEXO_LEGACY_DENY_PATH, VEXO_CONF_LOCK_PATH})
        EXPECT_TRUE(lock_free(f)) << "flock left on " << f;

    struct stat st;
    if (::lstat(VEXO_ATTEMPT_PATH, &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_size % 44, 0) << "half-written attempt record, size " << st.st_size;
    }
    // The legacy deny file is only ever read or deleted.
    std::optional<std::string> legacy = read_if_file(VEXO_LEGACY_DENY_PATH);
    if (legacy) {
        EXPECT_TRUE(legacy == legacy_before) << "legacy deny file changed";
    }
    EXPECT_TRUE(jsonl_parses(VEXO_EVENTS_PATH)) << "half-written event line";
    EXPECT_TRUE(jsonl_parses(VEXO_NOTIFY_PATH)) << "half-written notification line";
    EXPECT_EQ(integrity(), "ok");
}

int failures_so_far()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// The syslog capture keeps its lines in a vector: grown once here, it never
// grows inside an armed window, so its buffer is never taken for a leak.
void pregrow_syslog()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    for (int i = 0; i < 512; i++)
        syslog(LOG_DEBUG, "%s", "pre-grown");
    vexotest::clear_syslog();
}

} // namespace

const char *name(Fault f)
{
    static const char *const names[] = {"lookup",    "hostname", "settings", "exec",       "list-push", "hash-alloc",
                                        "hash-set",  "trim",     "file-lock", "file-unlock", "malloc",    "sqlite-malloc"};
    return names[static_cast<int>(f)];
}

std::vector<Fault> root_faults()
{
    std::vector<Fault> all = {Fault::Lookup,   Fault::Hostname, Fault::Settings, Fault::ListPush,
                              Fault::HashAlloc, Fault::HashSet, Fault::Trim,     Fault::FileLock,
                              Fault::FileUnlock, Fault::Sqlite};
    if (malloc_unavailable_reason().empty())
        all.push_back(Fault::Malloc);
    return all;
}

std::map<Fault, Tally> drive(const std::string &operation, const Op &op)
{
    pregrow_syslog();
    struct CacheWindow {
        CacheWindow() { cache.on = true; }
        ~CacheWindow() { cache = ReadCache{}; }
    } cache_window;
    const Golden golden = capture();
    std::map<Fault, Tally> tallies;
    for (Fault fault : op.faults) {
        Tally &tally = tallies[fault];
        for (int n = 1; n <= kMaxPoints; n++) {
            SCOPED_TRACE(operation + ", " + name(fault) + " fault at call " + std::to_string(n));
            const int failed_before = failures_so_far();
            restore(golden);
            prewarm_double();
            vexotest::clear_syslog();
            VLIBCErrSetEx(0, "", 0);

            const Snapshot start = snapshot();
            if (op.before)
                op.before();
            const std::optional<std::string> legacy = read_if_file(VEXO_LEGACY_DENY_PATH);
            int calls = 0;
            Run run{fault, n, false, 0, 0};
            if (platform(fault)) {
                vexotest::fake::fail_nth(kind_of(fault), n);
                run.result = op.call();
                run.code = VLIBCErrGet();
                calls = vexotest::fake::calls(kind_of(fault));
                vexotest::fake::fail_nth(kind_of(fault), 0);
            } else {
                arm(fault == Fault::Malloc ? Alloc::Malloc : Alloc::Sqlite, n);
                run.result = op.call();
                run.code = VLIBCErrGet();
                calls = disarm();
            }
            run.reached = calls >= n;
            if (op.check)
                op.check(run);
            if (op.after)
                op.after();
            check_left_behind(start, legacy);
            if (fault == Fault::Malloc) {
                vexotest::clear_syslog();
                EXPECT_EQ(live_blocks(), 0u) << live_bytes() << " heap bytes left allocated: " << live_callers();
            }
            if (!run.reached)
                break; // this run was the one without a fault
            tally.points++;
            if (failures_so_far() == failed_before)
                tally.passed++;
        }
    }
    std::string line = "fault points of " + operation + ":";
    int points = 0;
    int passed = 0;
    for (const auto &[fault, t] : tallies) {
        if (t.points == 0)
            continue;
        line += std::string(" ") + name(fault) + "=" + std::to_string(t.passed) + "/" + std::to_string(t.points);
        points += t.points;
        passed += t.passed;
    }
    std::printf("%s (total %d/%d)\n", line.c_str(), passed, points);
    ::testing::Test::RecordProperty("fault_points", points);
    ::testing::Test::RecordProperty("fault_points_passed", passed);
    return tallies;
}

void expect_clean(const std::function<void()> &body)
{
    const Snapshot start = snapshot();
    const std::optional<std::string> legacy = read_if_file(VEXO_LEGACY_DENY_PATH);
    body();
    check_left_behind(start, legacy);
}

void expect_code_in(const Run &run, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (run.code == c)
            return;
    ADD_FAILURE() << "error slot 0x" << std::hex << run.code << " is not a code documented for this failure";
}

std::optional<vexotest::DbRow> row(const std::string &ip)
{
    std::vector<vexotest::DbRow> fresh;
    for (const auto &r : db_rows_cached(fresh))
        if (r.ip == ip)
            return r;
    return std::nullopt;
}

int live_records(const std::string &ip)
{
    int n = 0;
    for (const auto &e : vexotest::read_records(VEXO_ATTEMPT_PATH))
        if (e.time != 0 && e.ip[0] != '\0' && ip == std::string(e.ip, strnlen(e.ip, sizeof e.ip)))
            n++;
    return n;
}

size_t events() { return vexotest::read_jsonl(VEXO_EVENTS_PATH).size(); }

std::vector<nlohmann::json> notifications() { return vexotest::read_jsonl(VEXO_NOTIFY_PATH); }

} // namespace faults
