// Upgrade step: the network entries, their flattened coverage and the block
// history (db/net_store.h, db/block_history.h). The writers of networks and
// of blocks create them in their own transaction as well, so a database
// where this step could not run still gets them before their first row.
#include "db/net_store.h"
#include "db/schema_upgrade.h"

namespace vexo {

namespace {

constexpr const char *kObjects[] = {"AutoBlockNet", "AutoBlockNetSpan", "AutoBlockHistory"};

bool add_network_tables(sqlite3 *db) { return net::ensure_net_tables(db); }

} // namespace

const SchemaStep kNetworkTables{"network tables", kObjects, add_network_tables};

} // namespace vexo
