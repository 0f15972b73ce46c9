// The attempt file as root's counting sees it, for the tool's report of
// failed attempts. Defined in src/attempt (pending.cc).
#ifndef VEXO_CALLS_ATTEMPTS_H
#define VEXO_CALLS_ATTEMPTS_H

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "vexoautoblock.h"

namespace vexo {

// A record's text, bounded by its field: the file is everyone's to write, so
// the field need not be terminated.
inline std::string_view record_text(const AutoBlockEntry &e) { return {e.ip, ::strnlen(e.ip, sizeof e.ip)}; }

} // namespace vexo

namespace vexo::attempts {

// Every live attempt inside the window as a root reader must see them: the
// attempt file's records (read without waiting for its lock, so a held lock
// cannot stall the reader; of a file stretched past 1 048 576 records only
// the last that many by offset), less those a pending reset voids, plus the
// pending attempts. Not root: the file's records only. False when the file
// exists but cannot be read; out then holds the pending attempts.
bool list(std::vector<AutoBlockEntry> &out, int64_t now, int64_t window);

// The attempts of one address among those of list().
int count(std::string_view address, int64_t now, int64_t window);

// The attempts waiting in root's pending store into *count; false when the
// store is unusable or the caller is not root.
bool pending_count(int64_t *count);

} // namespace vexo::attempts

#endif
