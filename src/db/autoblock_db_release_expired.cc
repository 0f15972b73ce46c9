// Deletes the expired rows of both lists: those whose ExpireTime is set (not
// 0) and lies before the current second, the rows getStatusCode reads as absent.
//
// The condition is written as two ranges of the ExpireTime index, below
// min(now, 0) and between 0 and now, both ends open: the same rows as
// "ExpireTime < now AND ExpireTime != 0", but the rows that never expire
// (ExpireTime 0, usually most of the table) lie in neither range and are not
// visited.
#include <ctime>
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"

namespace {

constexpr std::string_view kRelease =
    "DELETE FROM AutoBlockIP WHERE ExpireTime < MIN(@time, 0) OR (ExpireTime > 0 AND ExpireTime < @time);";

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBReleaseExpire(sqlite3 *db)
try {
    auto now = static_cast<int32_t>(time(nullptr));
    if (db == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::Statement stmt;
    if (!vexo::prepare_with(db, kRelease.data(), &stmt, int64_t{now})) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        VEXO_LOG("%s:%d sqlite3_step error: %s.\n", sqlite3_errmsg(db));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
