// The root branch shared by the two address queries: resolve the text, then
// ask one question of each resolved address in present form until one
// answers yes. Every failure answers no.
//
// The statuses come from the lists snapshot when it may answer for the
// database as it is now (db/snapshot.h); that path uses no SQLite and
// changes nothing. Otherwise, or when reading the snapshot fails, they come
// from the database, opened as every operation opens it (which also migrates
// a legacy deny file).
#ifndef VEXO_DECIDE_RESOLVED_SCAN_H
#define VEXO_DECIDE_RESOLVED_SCAN_H

#include <algorithm>
#include <span>

#include "core/guards.h"
#include "db/snapshot.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

// yes(present, status) is asked for each resolved address whose present
// form could be made, status() giving its status code or -1; entries
// without a present form are skipped. Returns 1, 0, or -1 when a status
// could not be read.
template <typename Question, typename Status>
int scan_resolved(std::span<const ResolvedAddress> resolved, Question &yes, Status status)
{
    char present[46] = {};
    for (const ResolvedAddress &r : resolved) {
        if (VEXOAutoBlockIPToPresentFormat(r.addr, present, sizeof present) < 0)
            continue;
        bool failed = false;
        if (yes(present, [&] {
                int s = status(present);
                failed = failed || s < 0;
                return s;
            }))
            return 1;
        if (failed)
            return -1;
    }
    return 0;
}

template <typename Question> int any_resolved_address(const char *address, Question yes)
{
    constexpr int kMaxResolved = 20;
    ResolvedAddress resolved[kMaxResolved] = {};
    int n = VEXONetLookupIP(address, resolved, kMaxResolved, 0);
    if (n <= 0)
        return 0;
    const std::span<const ResolvedAddress> found(resolved, static_cast<size_t>(std::min(n, kMaxResolved)));
    {
        SnapshotReader snapshot;
        if (snapshot.open()) {
            int answer = scan_resolved(found, yes, [&](const char *present) { return snapshot.status(present); });
            if (answer >= 0)
                return answer;
        }
    }
    Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return 0;
    // A failed status lookup (-1) answers no for that address only.
    int answer = scan_resolved(found, yes, [&](const char *present) {
        int s = VEXOAutoBlockDbIpStatus(db.get(), present);
        return s < 0 ? AUTOBLOCK_STATUS_NONE : s;
    });
    return answer > 0 ? 1 : 0;
}

} // namespace vexo

#endif
