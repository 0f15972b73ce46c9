// Allocation faults for the fault-injection driver: the Nth allocation made by
// this thread while armed fails. Two kinds: every malloc/calloc/realloc of the
// process (an interposer defined in this binary only), and SQLite's own
// allocator (SQLITE_CONFIG_MALLOC), which sqlite3_mprintf goes through too.
#ifndef VEXOTEST_ALLOC_FAULT_H
#define VEXOTEST_ALLOC_FAULT_H

#include <cstddef>
#include <string>

namespace faults {

enum class Alloc { Malloc, Sqlite };

// Why the malloc interposer is not in this build (empty when it is). Under
// the sanitizers malloc belongs to their runtime.
std::string malloc_unavailable_reason();

// From now on the nth allocation of kind made by this thread fails (n >= 1);
// allocations are counted, and those of the malloc kind tracked, until
// disarm(). n 0 counts and tracks without failing.
void arm(Alloc kind, int n);
// Ends the armed window; returns the allocations counted in it.
int disarm();
// Allocations made in the last armed window and not released since, and
// their bytes (malloc kind only; 0 when the interposer is absent).
size_t live_blocks();
size_t live_bytes();
// Size and allocating code of each such block.
std::string live_callers();

// Stops counting and failing for the lifetime of the object (test code that
// runs inside an armed window).
class Pause {
public:
    Pause();
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;

private:
    bool was_;
};

} // namespace faults

#endif
