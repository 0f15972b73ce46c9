// Deleting the entry of a network, in one transaction with the release of
// expired entries. The attempts of the network's addresses stay: they are
// kept per address and cleared per address.
#include "core/boundary.h"
#include "core/error.h"
#include "db/net_store.h"
#include "list/bulk.h"
#include "list/net_text.h"

namespace {

int delete_network(const char *text)
{
    vexo::net::Network n;
    if (!VEXO_NETWORK_ARGUMENT(text, &n))
        return -1;
    int result = 1;
    int rc = vexo::bulk_transaction(__FILE_NAME__, __LINE__, vexo::Vacuum::No, [&](sqlite3 *db) {
        if (!vexo::net::ensure_net_tables(db) || !vexo::net::net_release_expired(db))
            return false;
        result = vexo::net::net_delete(db, n);
        return result >= 0;
    });
    return rc < 0 ? -1 : result;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetDel(const char *network)
{
    return VEXO_GUARDED(-1, [&] { return delete_network(network); });
}
