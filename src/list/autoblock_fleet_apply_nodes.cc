// Applies the site's entries node by node: each change sets or takes away
// one node's part of an entry (db/fleet_parts.h), and the entry's row is
// then brought to the latest of its live parts, local and remote. So a
// remote delete or expiry takes away only that node's part, and a local
// entry is never removed, shortened or replaced by anything remote. An allow
// entry keeps the row from being written; the parts are kept, so the denies
// apply once it is gone.
//
// Exactly once: a change whose revision is not above the last one applied
// of its node is passed over, and each applied change leaves its row in
// AutoBlockFleetApplied, in the transaction of the change itself. A removal
// of revision 0 is one a reconcile found (the key is gone, its deletion
// compacted away): applied without the check, as taking a part away twice
// changes nothing.
//
// What expired goes: each call releases the expired parts, and once an hour
// (a call without changes is enough, which the daemon makes when its site is
// quiet) the applied rows a day old whose part is gone are forgotten.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "addr/present_form.h"
#include "calls/cidr.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/node_name.h"
#include "db/entry_origin.h"
#include "db/fleet_parts.h"
#include "db/net_store.h"
#include "db/statement.h"
#include "list/bulk.h"
#include "net/net_settings.h"
#include "vexoautoblock.h"

namespace {

namespace fleet = vexo::fleet;

constexpr int32_t kMaxEntries = 1000;
constexpr int64_t kKeepApplied = 24 * 3600; // seconds an applied row outlives its part
constexpr auto kForgetEvery = std::chrono::hours(1);

// When this process last forgot applied rows (steady clock, 0: never). The
// forgetting scans the old rows, too long for every batch of a flood.
std::atomic<std::chrono::steady_clock::rep> lastForget{0};

// Whether the hourly forgetting is due; then it counts as done from now on.
bool forget_due()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = lastForget.load();
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kForgetEvery).count();
    return (last == 0 || now - last >= every) && lastForget.compare_exchange_strong(last, now);
}

// Runs one statement; false after recording the failure.
template <typename... Values> bool run(sqlite3 *db, const char *sql, const Values &...values)
{
    if (vexo::run_with(db, sql, values...))
        return true;
    VEXO_LOG("%s:%d fleet apply: %s.\n", sqlite3_errmsg(db));
    VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    return false;
}

// The later of two expiries, 0 being never.
int64_t later(int64_t a, int64_t b) { return a == 0 || b == 0 ? 0 : std::max(a, b); }

// A node name, terminated within its field, that may stand in a key.
bool good_node(const char (&node)[65])
{
    return std::memchr(node, '\0', sizeof node) != nullptr && vexo::is_node_name(node);
}

// The latest of the live parts of entry; false when the database failed.
// *held false when no part is live.
bool parts_of(sqlite3 *db, const std::string &entry, int64_t now, fleet::Part *out, bool *held)
{
    fleet::Part local, remote;
    const int l = fleet::local_part(db, entry, now, &local);
    const int r = l < 0 ? -1 : fleet::remote_hold(db, entry, now, &remote);
    if (r < 0)
        return false;
    *held = l == 1 || r == 1;
    if (l == 1 && r == 1)
        *out = {later(local.expireTime, remote.expireTime), std::min(local.recordTime, remote.recordTime)};
    else
        *out = l == 1 ? local : remote;
    return true;
}

// The origin of a row this apply writes first: the node whose part it is.
vexo::EntryOrigin fleet_origin(const std::string &node)
{
    vexo::EntryOrigin origin;
    origin.kind = vexo::OriginKind::Fleet;
    origin.node = node;
    return origin;
}

// What a row of expiry becomes at expiry want: the result of the change.
int32_t settled(int64_t expiry, int64_t want)
{
    if (expiry == want)
        return AUTOBLOCK_FLEET_KEPT;
    return later(expiry, want) == want ? AUTOBLOCK_FLEET_EXTENDED : AUTOBLOCK_FLEET_KEPT;
}

// Brings the row of an address to its parts; false when the database failed.
bool settle_address(sqlite3 *db, const char *present, const std::string &node, int64_t now, int32_t *result)
{
    int32_t status = AUTOBLOCK_STATUS_NONE, expiry = 0, recorded = 0;
    if (VEXOAutoBlockDbIPStatusDate(db, present, &status, &expiry, &recorded) < 0)
        return false;
    if (status == AUTOBLOCK_STATUS_ALLOW || vexo::net::allowed_by_network(db, present)) {
        *result = AUTOBLOCK_FLEET_ALLOWED;
        return true;
    }
    fleet::Part want;
    bool held = false;
    if (!parts_of(db, present, now, &want, &held))
        return false;
    if (!held) {
        if (status != AUTOBLOCK_STATUS_DENY) {
            *result = AUTOBLOCK_FLEET_ABSENT;
            return true;
        }
        *result = AUTOBLOCK_FLEET_REMOVED;
        return VEXOAutoBlockDBIPDelType(db, 1, present) >= 0;
    }
    if (status == AUTOBLOCK_STATUS_NONE) {
        char standard[46] = {};
        *result = AUTOBLOCK_FLEET_INSERTED;
        // Replaces only an expired row: there is no live one.
        return VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) >= 0 &&
               VEXOAutoBlockDBIPAdd(db, present, standard, static_cast<int32_t>(want.recordTime > 0 ? want.recordTime : now),
                                    static_cast<int32_t>(want.expireTime), 1, 1) == 0 &&
               vexo::write_origin(db, present, fleet_origin(node));
    }
    *result = settled(expiry, want.expireTime);
    return expiry == want.expireTime ||
           run(db, "UPDATE AutoBlockIP SET ExpireTime = ? WHERE IP = ?", want.expireTime, present);
}

// The same for a network.
bool settle_network(sqlite3 *db, const vexo::net::Network &net, const std::string &entry, const std::string &node,
                    int64_t now, int32_t *result)
{
    vexo::net::NetRow row;
    const int found = vexo::net::net_get(db, net, &row);
    if (found < 0)
        return false;
    if (found == 0 && row.deny == 0) {
        *result = AUTOBLOCK_FLEET_ALLOWED;
        return true;
    }
    fleet::Part want;
    bool held = false;
    if (!parts_of(db, entry, now, &want, &held))
        return false;
    if (!held) {
        *result = found == 0 ? AUTOBLOCK_FLEET_REMOVED : AUTOBLOCK_FLEET_ABSENT;
        return found != 0 || vexo::net::net_delete(db, net) == 0;
    }
    if (found == 1) {
        *result = AUTOBLOCK_FLEET_INSERTED;
        row = {net, static_cast<int32_t>(want.recordTime > 0 ? want.recordTime : now), 0, 1};
    } else {
        *result = settled(row.expireTime, want.expireTime);
        if (row.expireTime == want.expireTime)
            return true;
    }
    row.expireTime = static_cast<int32_t>(want.expireTime);
    // net_put replaces the row, and with it the origin.
    vexo::EntryOrigin origin = fleet_origin(node);
    if (*result != AUTOBLOCK_FLEET_INSERTED && !vexo::read_origin(db, entry, origin))
        return false;
    return vexo::net::net_put(db, row) && vexo::write_origin(db, entry, origin);
}

// One change; false only when the database failed.
bool apply_change(sqlite3 *db, AutoBlockFleetNodeEntry &e, int64_t now, std::map<std::string, int64_t> &marks)
{
    e.result = AUTOBLOCK_FLEET_INVALID;
    if (std::memchr(e.entry, '\0', sizeof e.entry) == nullptr || !good_node(e.node) || e.revision < 0 ||
        (e.remove == 0 && e.expireTime != 0 && e.expireTime <= now))
        return true;
    std::string entry;
    vexo::net::Network net;
    const bool network = std::strchr(e.entry, '/') != nullptr;
    char present[46] = {};
    if (network) {
        if (vexo::net::parse_cidr(e.entry, &net) != vexo::net::CidrError::None || vexo::net::covers_loopback(net) ||
            vexo::net::too_wide_to_share(net))
            return true;
        entry = vexo::origin_entry(net);
    } else {
        if (VEXOAutoBlockIPToPresentFormat(e.entry, present, sizeof present) < 0 || vexo::is_loopback(present))
            return true;
        entry = present;
    }
    const std::string node(e.node);
    if (e.revision > 0) {
        // The node's mark as the call found it: the changes of one revision
        // come in one call.
        auto [mark, fresh] = marks.try_emplace(node, 0);
        if (fresh && (mark->second = fleet::node_revision(db, node)) < 0)
            return false;
        if (e.revision <= mark->second) {
            e.result = AUTOBLOCK_FLEET_SEEN;
            return true;
        }
    }
    bool changed = true;
    const fleet::Part part{e.expireTime, e.recordTime > 0 ? e.recordTime : now};
    if (!(e.remove != 0      ? fleet::delete_remote(db, entry, node)
          : e.revision == 0 ? fleet::renew_remote(db, entry, node, e.expireTime, &changed)
                            : fleet::put_remote(db, entry, node, part)))
        return false;
    int32_t result = AUTOBLOCK_FLEET_KEPT;
    if (changed && !(network ? settle_network(db, net, entry, node, now, &result)
                             : settle_address(db, present, node, now, &result)))
        return false;
    e.result = result;
    return (e.revision == 0 && e.remove == 0) || fleet::record_applied(db, node, e.revision, entry, result, e.remove != 0, now);
}

int fleet_apply_nodes(AutoBlockFleetNodeEntry *entries, int32_t count, int64_t revision)
{
    if ((entries == nullptr && count != 0) || count < 0 || count > kMaxEntries || revision < 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Results go out only once the transaction has committed.
    std::vector<AutoBlockFleetNodeEntry> work_copy(entries, entries + count);
    const bool forget = forget_due();
    auto work = [&](sqlite3 *db) {
        const auto now = static_cast<int64_t>(std::time(nullptr));
        const std::optional<int64_t> before = vexo::query_int64(db, "SELECT coalesce(max(Id), 0) FROM AutoBlockChange");
        if (!before) {
            VEXO_SET_ERROR(ERR_OPERATION_FAILED);
            return false;
        }
        if (!vexo::net::net_release_expired(db) || !fleet::release_expired_parts(db, now) ||
            (forget && !fleet::forget_applied(db, now - kKeepApplied)) || !fleet::begin_apply(db))
            return false;
        std::map<std::string, int64_t> marks;
        for (AutoBlockFleetNodeEntry &e : work_copy)
            if (!apply_change(db, e, now, marks))
                return false;
        // The apply's own rows of the change log are not published again.
        return run(db, "UPDATE AutoBlockChange SET Remote = 1 WHERE Id > ?", *before) &&
               (revision == 0 || fleet::raise_site_revision(db, revision)) && fleet::end_apply(db);
    };
    if (VEXO_BULK_TRANSACTION(vexo::Vacuum::No, work) < 0)
        return -1;
    for (int32_t i = 0; i < count; i++)
        entries[i].result = work_copy[static_cast<size_t>(i)].result;
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFleetApplyNodes(AutoBlockFleetNodeEntry *entries, int32_t count,
                                                                  int64_t revision)
try {
    return fleet_apply_nodes(entries, count, revision);
}
VEXO_BOUNDARY_CATCH(-1)
