// The root branch shared by the two address queries: resolve the text, then
// decide each resolved address in present form until the question answers
// yes for one. Every failure answers no.
//
// The decisions come from the lists snapshot when it may answer for the
// database as it is now (db/snapshot.h); that path uses no SQLite and
// changes nothing; it holds the network coverage too, so it decides as
// decide_address() does on the database. Otherwise, or when reading the
// snapshot fails, they come from the database, opened as every operation
// opens it (which also migrates a legacy deny file).
#ifndef VEXO_DECIDE_RESOLVED_SCAN_H
#define VEXO_DECIDE_RESOLVED_SCAN_H

#include <algorithm>
#include <span>

#include "core/lookup.h"
#include "db/snapshot.h"
#include "db/statement.h"
#include "decide/address_decision.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

// yes(present, decision) for each resolved address whose present form could
// be made; decide(present, &decision) is false when it could not decide.
// Returns 1, 0, or -1 after a failed decision.
template <typename Question, typename Decide>
int scan_resolved(std::span<const ResolvedAddress> resolved, Question &yes, Decide decide)
{
    char present[46] = {};
    for (const ResolvedAddress &r : resolved) {
        if (VEXOAutoBlockIPToPresentFormat(r.addr, present, sizeof present) < 0)
            continue;
        Decision d;
        if (!decide(present, &d))
            return -1;
        if (yes(present, d))
            return 1;
    }
    return 0;
}

template <typename Question> int any_resolved_address(const char *address, Question yes)
{
    const Resolved resolved(address);
    if (resolved.empty())
        return 0;
    const std::span<const ResolvedAddress> found = resolved.addresses();
    {
        // The answer holds only when no writer changed the snapshot while it
        // was read.
        SnapshotReader snapshot;
        if (snapshot.open()) {
            int answer = scan_resolved(found, yes, [&](const char *present, Decision *d) {
                net::Bytes a{};
                if (!net::parse_address(present, &a))
                    return false;
                int status = snapshot.status(a.data());
                if (status == AUTOBLOCK_STATUS_ALLOW) {
                    *d = {true, false};
                    return true;
                }
                bool allow = false, deny = false;
                if (status < 0 || !snapshot.coverage(a.data(), &allow, &deny))
                    return false;
                *d = decision_of(status, allow, deny);
                return true;
            });
            if (answer >= 0 && snapshot.unchanged())
                return answer;
        }
    }
    Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return 0;
    return scan_resolved(found, yes, [&](const char *present, Decision *d) {
               *d = decide_address(db.get(), present);
               return true;
           }) > 0
               ? 1
               : 0;
}

} // namespace vexo

#endif
