// The root branch shared by the two address queries: resolve the text, open
// the block database and ask one question of each resolved address in present
// form until one answers yes. Every failure answers no.
#ifndef VEXO_DECIDE_RESOLVED_SCAN_H
#define VEXO_DECIDE_RESOLVED_SCAN_H

#include <algorithm>
#include <span>

#include "core/guards.h"
#include "core/lookup.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

// yes(db, present) is asked for each resolved address whose present form
// could be made; entries without one are skipped.
template <typename Question> int any_resolved_address(const char *address, Question yes)
{
    ResolvedAddress resolved[kMaxResolved] = {};
    int n = VEXONetLookupIP(address, resolved, kMaxResolved, 0);
    if (n <= 0)
        return 0;
    Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return 0;
    char present[46] = {};
    for (const ResolvedAddress &r : std::span(resolved, static_cast<size_t>(std::min(n, kMaxResolved)))) {
        if (VEXOAutoBlockIPToPresentFormat(r.addr, present, sizeof present) < 0)
            continue;
        if (yes(db.get(), present))
            return 1;
    }
    return 0;
}

} // namespace vexo

#endif
