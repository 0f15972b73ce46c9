// Adding or replacing the deny or allow entry of a network, in one
// transaction with the release of expired entries.
#include <ctime>

#include "core/boundary.h"
#include "core/error.h"
#include "db/net_store.h"
#include "list/bulk.h"
#include "list/net_text.h"

namespace {

int add_network(const char *text, int32_t expireTime, int deny)
{
    vexo::net::NetRow row;
    if (!VEXO_NETWORK_ARGUMENT(text, &row.net))
        return -1;
    // Loopback is never denied: a deny network over it would lock out the
    // appliance's own services.
    if (deny != 0 && vexo::net::covers_loopback(row.net)) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    row.recordTime = static_cast<int32_t>(std::time(nullptr));
    row.expireTime = expireTime;
    row.deny = deny != 0 ? 1 : 0;
    return vexo::bulk_transaction(__FILE_NAME__, __LINE__, vexo::Vacuum::No, [&](sqlite3 *db) {
        return vexo::net::ensure_net_tables(db) && vexo::net::net_release_expired(db) && vexo::net::net_put(db, row);
    });
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetAdd(const char *network, int32_t expireTime, int deny)
{
    return VEXO_GUARDED(-1, [&] { return add_network(network, expireTime, deny); });
}
