// The two counters of db/file_guard.h.
#include "db/file_guard.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>

namespace vexo {

// The counters of the whole process. A host may map this code twice: the
// PAM module carries its own copy of the library, and a daemon that loads
// the module may link libvexoautoblock.so.5 too; POSIX locks belong to the
// process all the same. So the counters are one object of vague linkage and
// default visibility, which the compiler marks unique (STB_GNU_UNIQUE) and
// the dynamic linker binds to one definition in the whole process, whichever
// copy came first and however it was loaded (RTLD_LOCAL too). The version
// scripts keep this one name; it is no API.
struct ProcessGuard {
    std::atomic<int> connections{0};
    std::atomic<int> readers{0};
};
__attribute__((visibility("default"))) inline constinit ProcessGuard process_guard{};

namespace {

void reset_in_child() { process_guard.readers.store(0); }

// Registered once when the library is loaded.
const int kAtFork = pthread_atfork(nullptr, nullptr, reset_in_child);

} // namespace

void connection_opening() noexcept
{
    (void)kAtFork;
    process_guard.connections.fetch_add(1);
    while (process_guard.readers.load() > 0)
        sched_yield();
}

void connection_closed() noexcept
{
    int n = process_guard.connections.load();
    while (n > 0 && !process_guard.connections.compare_exchange_weak(n, n - 1)) {
    }
}

RawDbAccess::RawDbAccess(int idle) noexcept
{
    process_guard.readers.fetch_add(1);
    allowed_ = process_guard.connections.load() == idle;
    if (!allowed_)
        process_guard.readers.fetch_sub(1);
}

RawDbAccess::~RawDbAccess()
{
    if (allowed_)
        process_guard.readers.fetch_sub(1);
}

} // namespace vexo
