// Inserts the row of one address: insert-or-ignore keeps an existing row of
// the address as it is, replace writes the new row whole.
#include <cstring>
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"

namespace {

// The values go in by position, so their order must match the columns of AutoBlockIP: IP,
// RecordTime, ExpireTime, Deny, IPStd.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO AutoBlockIP VALUES(@ip, @recordtime, @expiretime, @isDeny, @ipstd);";
constexpr std::string_view kReplace = "REPLACE INTO AutoBlockIP VALUES(@ip, @recordtime, @expiretime, @isDeny, @ipstd);";
// The lengths are pinned, so an edit that changes the length of either statement fails the build
// until its number is changed too.
static_assert(kInsert.size() == 89);
static_assert(kReplace.size() == 80);

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPAdd(sqlite3 *db, const char *ip, const char *ipStd,
                                                          int32_t recordTime, int32_t expireTime, int deny,
                                                          int replace)
try {
    // The unsigned cast turns a negative deny into a large number, so one comparison leaves only 0
    // and 1.
    if (static_cast<unsigned>(deny) > 1 || db == nullptr || ip == nullptr || ipStd == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view sql = replace != 0 ? kReplace : kInsert;
    vexo::Statement stmt;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt.out(), nullptr) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!vexo::bind_text(stmt.get(), "@ip", ip) || !vexo::bind_int64(stmt.get(), "@recordtime", recordTime) ||
        !vexo::bind_int64(stmt.get(), "@expiretime", expireTime) || !vexo::bind_int(stmt.get(), "@isDeny", deny) ||
        !vexo::bind_text(stmt.get(), "@ipstd", ipStd)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    // An insert ignored because the address already has a row also ends in SQLITE_DONE, so a
    // return of 0 does not tell whether a row was written.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
