// The allocation faults. The malloc interposer forwards to glibc's own
// allocator (__libc_malloc and friends), so free() needs no interposing to
// stay consistent; it is interposed only to drop blocks from the tracking
// table, which tells what an armed window left allocated.
#include "alloc_fault.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sqlite3.h>

namespace faults {
namespace {

// Only the thread that armed is affected; other threads allocate normally.
thread_local bool t_armed = false;
thread_local bool t_paused = false;
thread_local Alloc t_kind = Alloc::Malloc;
thread_local int t_fail_at = 0;
thread_local int t_count = 0;

// True when this allocation of kind is to fail; counts it while armed.
bool should_fail(Alloc kind)
{
    if (!t_armed || t_paused || t_kind != kind)
        return false;
    return ++t_count == t_fail_at;
}

// Open addressing over the blocks handed out while armed. Fixed size: the
// interposer must not allocate. A full table stops tracking, never fails.
constexpr size_t kSlots = size_t{1} << 17;
struct Tracked {
    void *ptr;
    size_t size;
    void *caller; // who allocated it, for the failure message
    void *stack[8]; // with FAULTS_BACKTRACE set: the allocating stack
};
bool g_backtrace = std::getenv("FAULTS_BACKTRACE") != nullptr;
Tracked g_table[kSlots];
void *const kTombstone = reinterpret_cast<void *>(uintptr_t{1});
size_t g_live_blocks = 0;
size_t g_live_bytes = 0;

size_t slot_of(void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL % kSlots; }

[[maybe_unused]] void track(void *p, size_t size, void *caller)
{
    size_t i = slot_of(p);
    for (size_t probe = 0; probe < kSlots; probe++, i = (i + 1) % kSlots) {
        if (g_table[i].ptr == nullptr || g_table[i].ptr == kTombstone) {
            g_table[i] = {p, size, caller, {}};
            if (g_backtrace) {
                bool was = t_paused;
                t_paused = true;
                backtrace(g_table[i].stack, 8);
                t_paused = was;
            }
            g_live_blocks++;
            g_live_bytes += size;
            return;
        }
    }
}

[[maybe_unused]] void untrack(void *p)
{
    if (p == nullptr || g_live_blocks == 0)
        return;
    size_t i = slot_of(p);
    for (size_t probe = 0; probe < kSlots; probe++, i = (i + 1) % kSlots) {
        if (g_table[i].ptr == nullptr)
            return;
        if (g_table[i].ptr == p) {
            g_live_blocks--;
            g_live_bytes -= g_table[i].size;
            g_table[i].ptr = kTombstone;
            return;
        }
    }
}

void clear_table()
{
    std::memset(g_table, 0, sizeof g_table);
    g_live_blocks = 0;
    g_live_bytes = 0;
}

[[maybe_unused]] bool tracking() { return t_armed && !t_paused && t_kind == Alloc::Malloc; }

// SQLite's allocator: its default methods behind a failing front.
sqlite3_mem_methods g_sqlite_default;

void *sqlite_malloc(int n) { return should_fail(Alloc::Sqlite) ? nullptr : g_sqlite_default.xMalloc(n); }
void sqlite_free(void *p) { g_sqlite_default.xFree(p); }
void *sqlite_realloc(void *p, int n)
{
    return should_fail(Alloc::Sqlite) ? nullptr : g_sqlite_default.xRealloc(p, n);
}
int sqlite_size(void *p) { return g_sqlite_default.xSize(p); }
int sqlite_roundup(int n) { return g_sqlite_default.xRoundup(n); }
int sqlite_init(void *app) { return g_sqlite_default.xInit(app); }
void sqlite_shutdown(void *app) { g_sqlite_default.xShutdown(app); }

// SQLite takes a new allocator only before it is initialised, so this runs
// before the first test, whatever touched SQLite during start-up.
class SqliteAllocator : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_default), SQLITE_OK);
        sqlite3_mem_methods ours = g_sqlite_default;
        ours.xMalloc = sqlite_malloc;
        ours.xFree = sqlite_free;
        ours.xRealloc = sqlite_realloc;
        ours.xSize = sqlite_size;
        ours.xRoundup = sqlite_roundup;
        ours.xInit = sqlite_init;
        ours.xShutdown = sqlite_shutdown;
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &ours), SQLITE_OK);
        ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_OK);
        ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    }
};
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new SqliteAllocator);

} // namespace

void arm(Alloc kind, int n)
{
    if (kind == Alloc::Malloc)
        clear_table();
    t_kind = kind;
    t_fail_at = n;
    t_count = 0;
    t_paused = false;
    t_armed = true;
}

int disarm()
{
    t_armed = false;
    return t_count;
}

size_t live_blocks() { return g_live_blocks; }

std::string live_callers()
{
    Pause pause;
    std::string out;
    for (const Tracked &t : g_table) {
        if (t.ptr == nullptr || t.ptr == kTombstone)
            continue;
        Dl_info info{};
        char line[256];
        if (dladdr(t.caller, &info) != 0 && info.dli_fname != nullptr)
            std::snprintf(line, sizeof line, "%zu bytes from %s+%#lx; ", t.size, info.dli_fname,
                          static_cast<unsigned long>(static_cast<char *>(t.caller) - static_cast<char *>(info.dli_fbase)));
        else
            std::snprintf(line, sizeof line, "%zu bytes from %p; ", t.size, t.caller);
        out += line;
        if (g_backtrace) {
            char **names = backtrace_symbols(const_cast<void **>(t.stack), 8);
            for (int k = 0; names != nullptr && k < 8; k++)
                out += std::string("\n    ") + names[k];
            std::free(names);
            out += "\n";
        }
    }
    return out;
}
size_t live_bytes() { return g_live_bytes; }

Pause::Pause() : was_(t_paused) { t_paused = true; }
Pause::~Pause() { t_paused = was_; }

#ifdef VEXO_SANITIZED
std::string malloc_unavailable_reason()
{
    return "the sanitizer runtime owns malloc in this build; SQLite's allocator faults still run";
}
#else
std::string malloc_unavailable_reason() { return {}; }
#endif

} // namespace faults

#ifndef VEXO_SANITIZED
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);

void *malloc(size_t size)
{
    using namespace faults;
    if (should_fail(Alloc::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    if (p != nullptr && tracking())
        track(p, size, __builtin_return_address(0));
    return p;
}

void *calloc(size_t n, size_t size)
{
    using namespace faults;
    if (should_fail(Alloc::Malloc)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(n, size);
    if (p != nullptr && tracking())
        track(p, n * size, __builtin_return_address(0));
    return p;
}

void *realloc(void *old, size_t size)
{
    using namespace faults;
    if (should_fail(Alloc::Malloc)) {
        errno = ENOMEM;
        return nullptr; // the old block stays the caller's
    }
    void *p = __libc_realloc(old, size);
    if (p != nullptr || size == 0)
        untrack(old);
    if (p != nullptr && tracking())
        track(p, size, __builtin_return_address(0));
    return p;
}

void free(void *p)
{
    faults::untrack(p);
    __libc_free(p);
}
}
#endif
