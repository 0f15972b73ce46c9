// Upgrade step: one index per list order, each led by Deny, so a page of
// either list is read in order from the index instead of sorting the table.
// The expire-time index is on the very expression of that order's clause,
// which is how SQLite matches an ORDER BY to an index on an expression.
#include "db/schema_upgrade.h"
#include "db/statement.h"

namespace vexo {

namespace {

constexpr const char *kObjects[] = {
    "result_deny_ipstd_idx",
    "result_deny_recordtime_idx",
    "result_deny_expireorder_idx",
};

bool add_list_order_indexes(sqlite3 *db)
{
    return run_sql(db, "CREATE INDEX IF NOT EXISTS result_deny_ipstd_idx ON AutoBlockIP(Deny, IPStd);"
                          "CREATE INDEX IF NOT EXISTS result_deny_recordtime_idx ON AutoBlockIP(Deny, RecordTime);"
                          "CREATE INDEX IF NOT EXISTS result_deny_expireorder_idx ON AutoBlockIP(Deny, CASE WHEN "
                          "EXPIRETIME = 0 THEN 9223372036854775808 ELSE EXPIRETIME END);");
}

} // namespace

extern const SchemaStep kListOrderIndexes = {"the list order indexes", kObjects, add_list_order_indexes};

} // namespace vexo
