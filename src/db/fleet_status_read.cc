// What the fleet daemon's status tells of the block database
// (calls/fleet_parts.h): the local changes it has still to publish and the
// remote parts held per node.
#include "calls/fleet_parts.h"

#include "db/statement.h"

namespace vexo::fleet {

int64_t local_changes_after(sqlite3 *db, int64_t id)
{
    return query_int64(db, "SELECT count(*) FROM AutoBlockChange WHERE Id > ? AND Remote = 0", id).value_or(0);
}

bool parts_per_node(sqlite3 *db, std::vector<std::pair<std::string, int64_t>> &out)
{
    out.clear();
    return for_each_row(db, "SELECT Node, count(*) FROM AutoBlockRemote GROUP BY Node", [&](sqlite3_stmt *st) {
        out.emplace_back(column_string(st, 0), sqlite3_column_int64(st, 1));
        return true;
    });
}

} // namespace vexo::fleet
