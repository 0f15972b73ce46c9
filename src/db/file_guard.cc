// The two counters of db/file_guard.h.
#include "db/file_guard.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>

namespace vexo {

namespace {

std::atomic<int> connections{0};
std::atomic<int> readers{0};

void reset_in_child() { readers.store(0); }

// Registered once when the library is loaded.
const int kAtFork = pthread_atfork(nullptr, nullptr, reset_in_child);

} // namespace

void connection_opening() noexcept
{
    (void)kAtFork;
    connections.fetch_add(1);
    while (readers.load() > 0)
        sched_yield();
}

void connection_closed() noexcept
{
    int n = connections.load();
    while (n > 0 && !connections.compare_exchange_weak(n, n - 1)) {
    }
}

RawDbAccess::RawDbAccess(int idle) noexcept
{
    readers.fetch_add(1);
    allowed_ = connections.load() == idle;
    if (!allowed_)
        readers.fetch_sub(1);
}

RawDbAccess::~RawDbAccess()
{
    if (allowed_)
        readers.fetch_sub(1);
}

} // namespace vexo
