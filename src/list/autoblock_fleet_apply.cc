// Applies entries of the site's shared deny list to the local lists. The
// checks and the writes share one transaction, so an allow entry that an
// administrator adds meanwhile is never overwritten, and the revision mark
// commits with the changes it covers: a caller that dies after the commit
// and offers the same revision again changes nothing. An entry it inserts
// has the fleet for origin; this call is not told the node.
#include <cstring>
#include <ctime>
#include <vector>

#include "addr/present_form.h"
#include "core/boundary.h"
#include "core/error.h"
#include "db/entry_origin.h"
#include "db/fleet_parts.h"
#include "db/statement.h"
#include "db/net_store.h"
#include "list/bulk.h"
#include "vexoautoblock.h"

namespace {

constexpr int32_t kMaxEntries = 1000;

// Runs one statement with its parameters bound in order (db/statement.h).
// Returns the first column of the first row through *out when asked.
template <typename... Values> bool run(sqlite3 *db, const char *sql, int64_t *out, const Values &...values)
{
    vexo::Statement stmt;
    if (!vexo::prepare_with(db, sql, &stmt, values...)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW && out != nullptr)
        *out = sqlite3_column_int64(stmt.get(), 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        VEXO_LOG("%s:%d fleet apply: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    return true;
}

// Which of the results a local entry of status (with expiry) and a remote
// expiry give; KEPT and ALLOWED leave the entry as it is.
int32_t judge(int32_t status, int32_t localExpiry, int32_t remoteExpiry)
{
    if (status == AUTOBLOCK_STATUS_ALLOW)
        return AUTOBLOCK_FLEET_ALLOWED;
    if (status != AUTOBLOCK_STATUS_DENY)
        return AUTOBLOCK_FLEET_INSERTED;
    if (localExpiry == 0 || (remoteExpiry != 0 && remoteExpiry <= localExpiry))
        return AUTOBLOCK_FLEET_KEPT;
    return AUTOBLOCK_FLEET_EXTENDED;
}

// One network entry; false only when the database failed.
bool apply_network(sqlite3 *db, const AutoBlockFleetEntry &e, int32_t now, int32_t *result)
{
    vexo::net::Network net;
    if (vexo::net::parse_cidr(e.entry, &net) != vexo::net::CidrError::None || vexo::net::covers_loopback(net) ||
        vexo::net::too_wide_to_share(net) || (e.remove == 0 && e.expireTime != 0 && e.expireTime <= now)) {
        *result = AUTOBLOCK_FLEET_INVALID;
        return true;
    }
    vexo::net::NetRow row;
    int found = vexo::net::net_get(db, net, &row);
    if (found < 0)
        return false;
    int32_t status = found == 1   ? AUTOBLOCK_STATUS_NONE
                     : row.deny != 0 ? AUTOBLOCK_STATUS_DENY
                                     : AUTOBLOCK_STATUS_ALLOW;
    if (e.remove != 0) {
        *result = status == AUTOBLOCK_STATUS_DENY ? AUTOBLOCK_FLEET_REMOVED : AUTOBLOCK_FLEET_ABSENT;
        return status != AUTOBLOCK_STATUS_DENY || vexo::net::net_delete(db, net) == 0;
    }
    *result = judge(status, row.expireTime, e.expireTime);
    if (*result == AUTOBLOCK_FLEET_KEPT || *result == AUTOBLOCK_FLEET_ALLOWED)
        return true;
    if (*result == AUTOBLOCK_FLEET_INSERTED)
        row = {net, e.recordTime > 0 ? e.recordTime : now, 0, 1};
    row.expireTime = e.expireTime;
    // net_put replaces the row, so the origin is written again either way.
    vexo::EntryOrigin origin;
    if (*result == AUTOBLOCK_FLEET_INSERTED || !vexo::read_origin(db, vexo::origin_entry(net), origin))
        origin.kind = vexo::OriginKind::Fleet;
    return vexo::net::net_put(db, row) && vexo::write_origin(db, vexo::origin_entry(net), origin);
}

// One entry; false only when the database failed.
bool apply_one(sqlite3 *db, const AutoBlockFleetEntry &e, int32_t now, int32_t *result)
{
    char present[46] = {};
    char standard[46] = {};
    if (std::memchr(e.entry, '\0', sizeof e.entry) == nullptr) {
        *result = AUTOBLOCK_FLEET_INVALID;
        return true;
    }
    if (std::strchr(e.entry, '/') != nullptr)
        return apply_network(db, e, now, result);
    if (VEXOAutoBlockIPToPresentFormat(e.entry, present, sizeof present) < 0 ||
        VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) < 0 || vexo::is_loopback(present)) {
        *result = AUTOBLOCK_FLEET_INVALID;
        return true;
    }
    if (e.remove != 0) {
        int rc = VEXOAutoBlockDBIPDelType(db, 1, present);
        *result = rc == 0 ? AUTOBLOCK_FLEET_REMOVED : AUTOBLOCK_FLEET_ABSENT;
        return rc >= 0;
    }
    if (e.expireTime != 0 && e.expireTime <= now) {
        *result = AUTOBLOCK_FLEET_INVALID;
        return true;
    }
    int32_t status = AUTOBLOCK_STATUS_NONE, expiry = 0, recorded = 0;
    if (VEXOAutoBlockDbIPStatusDate(db, present, &status, &expiry, &recorded) < 0)
        return false;
    *result = judge(status, expiry, e.expireTime);
    if (*result == AUTOBLOCK_FLEET_KEPT || *result == AUTOBLOCK_FLEET_ALLOWED)
        return true;
    if (*result == AUTOBLOCK_FLEET_EXTENDED)
        return run(db, "UPDATE AutoBlockIP SET ExpireTime = ? WHERE IP = ?", nullptr, int64_t{e.expireTime}, present);
    vexo::EntryOrigin origin;
    origin.kind = vexo::OriginKind::Fleet;
    return VEXOAutoBlockDBIPAdd(db, present, standard, e.recordTime > 0 ? e.recordTime : now, e.expireTime, 1, 0) ==
               0 &&
           (sqlite3_changes(db) == 0 || vexo::write_origin(db, present, origin));
}

int fleet_apply(AutoBlockFleetEntry *entries, int32_t count, int64_t revision)
{
    if (entries == nullptr || count < 1 || count > kMaxEntries || revision < 0) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<int32_t> results(static_cast<size_t>(count), AUTOBLOCK_FLEET_INVALID);
    bool seen = false;
    auto work = [&](sqlite3 *db) {
        if (!vexo::net::net_release_expired(db))
            return false;
        int64_t applied = 0, before = 0;
        if (!run(db, "SELECT Revision FROM AutoBlockFleetState WHERE Id = 1", &applied) ||
            !run(db, "SELECT coalesce(max(Id), 0) FROM AutoBlockChange", &before))
            return false;
        if (revision != 0 && revision <= applied) {
            seen = true;
            return true;
        }
        auto now = static_cast<int32_t>(std::time(nullptr));
        // Its writes are no local entries (db/fleet_parts.h).
        if (!vexo::fleet::begin_apply(db))
            return false;
        for (int32_t i = 0; i < count; i++)
            if (!apply_one(db, entries[i], now, &results[static_cast<size_t>(i)]))
                return false;
        if (!vexo::fleet::end_apply(db))
            return false;
        if (!run(db, "UPDATE AutoBlockChange SET Remote = 1 WHERE Id > ?", nullptr, before))
            return false;
        return revision == 0 ||
               run(db,
                   "INSERT INTO AutoBlockFleetState(Id, Revision) VALUES(1, ?) "
                   "ON CONFLICT(Id) DO UPDATE SET Revision = excluded.Revision",
                   nullptr, revision);
    };
    if (VEXO_BULK_TRANSACTION(vexo::Vacuum::No, work) < 0)
        return -1;
    if (seen)
        return 1;
    for (int32_t i = 0; i < count; i++)
        entries[i].result = results[static_cast<size_t>(i)];
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFleetApply(AutoBlockFleetEntry *entries, int32_t count,
                                                             int64_t revision)
try {
    return fleet_apply(entries, count, revision);
}
VEXO_BOUNDARY_CATCH(-1)
