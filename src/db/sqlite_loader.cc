// libsqlite3 is loaded when the library first calls into it, not when the
// library is loaded: most calls (a reported failure below the threshold, a
// check answered without the database) never need it, and a forking server's
// child that never maps it saves most of its start-up.
//
// Each function of sqlite_symbols.def gets a hidden definition of its own
// name, so the library's code calls SQLite as usual. The first call looks the
// functions up the way the dynamic linker binds them: in the process's global
// scope when SQLite is there already (a host that links it, a test binary
// with its interposers), else in libsqlite3.so.0 opened for the library; by
// soname, so the library and the host share one SQLite, its allocator and
// its configuration. No lock is taken: threads that race load the same
// library and store the same addresses, and a forked child inherits them or
// loads them itself. A load that fails is logged and tried again on the next
// call; meanwhile every function gives its answer from the list, so the open
// fails as for a missing database.
#include <atomic>
#include <cstdarg>
#include <dlfcn.h>
#include <sqlite3.h>

#include "core/error.h"

#define VEXO_HIDDEN __attribute__((visibility("hidden")))

namespace {

constexpr const char *kSoname = "libsqlite3.so.0";
constexpr const char *kUnavailable = "libsqlite3.so.0 cannot be loaded";

enum Function : int {
#define VEXO_SQLITE_FUNCTION(ret, name, params, args, answer) fn_##name,
#include "db/sqlite_symbols.def"
#undef VEXO_SQLITE_FUNCTION
    kFunctions
};

constexpr const char *kNames[kFunctions] = {
#define VEXO_SQLITE_FUNCTION(ret, name, params, args, answer) #name,
#include "db/sqlite_symbols.def"
#undef VEXO_SQLITE_FUNCTION
};

// Our own definitions: a global lookup must never come back with one of
// them (it cannot while they stay hidden, but a loop would never end).
// Filled when the library is loaded, so no call waits on a guard.
void *const kOwn[kFunctions] = {
#define VEXO_SQLITE_FUNCTION(ret, name, params, args, answer) reinterpret_cast<void *>(&::name),
#include "db/sqlite_symbols.def"
#undef VEXO_SQLITE_FUNCTION
};

std::atomic<void *> g_address[kFunctions];
std::atomic<bool> g_loaded{false};
std::atomic<void *> g_handle{nullptr};

// Fills found from scope (a handle or RTLD_DEFAULT); all or nothing.
bool look_up(void *scope, void *(&found)[kFunctions])
{
    for (int i = 0; i < kFunctions; i++) {
        found[i] = ::dlsym(scope, kNames[i]);
        if (found[i] == nullptr || found[i] == kOwn[i])
            return false;
    }
    return true;
}

bool load()
{
    void *found[kFunctions];
    if (!look_up(RTLD_DEFAULT, found)) {
        void *handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = ::dlerror();
            VEXO_LOG("%s:%d %s\n", why != nullptr ? why : kUnavailable);
            return false;
        }
        if (!look_up(handle, found)) {
            VEXO_LOG("%s:%d %s lacks a function the library calls\n", kSoname);
            ::dlclose(handle);
            return false;
        }
        void *none = nullptr;
        if (!g_handle.compare_exchange_strong(none, handle))
            ::dlclose(handle); // another thread keeps the library loaded
    }
    for (int i = 0; i < kFunctions; i++)
        g_address[i].store(found[i], std::memory_order_relaxed);
    g_loaded.store(true, std::memory_order_release);
    return true;
}

// The address of function i, loading SQLite first if needed; null when it
// cannot be loaded.
void *address(int i)
{
    if (!g_loaded.load(std::memory_order_acquire) && !load())
        return nullptr;
    return g_address[i].load(std::memory_order_relaxed);
}

// The answer of a function that hands out a handle: none.
template <typename T> int no_handle(T **out, int code)
{
    if (out != nullptr)
        *out = nullptr;
    return code;
}

} // namespace

#define VEXO_SQLITE_FUNCTION(ret, name, params, args, answer)                                                      \
    extern "C" VEXO_HIDDEN ret name params                                                                         \
    {                                                                                                              \
        void *fn = address(fn_##name);                                                                             \
        if (fn == nullptr)                                                                                         \
            return answer;                                                                                         \
        return reinterpret_cast<decltype(&::name)>(fn) args;                                                       \
    }
#include "db/sqlite_symbols.def"
#undef VEXO_SQLITE_FUNCTION

extern "C" VEXO_HIDDEN char *sqlite3_mprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = sqlite3_vmprintf(format, args);
    va_end(args);
    return text;
}
