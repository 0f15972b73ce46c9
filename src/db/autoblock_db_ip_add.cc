// Inserts the row of one address: insert-or-ignore keeps an existing row of
// the address as it is, replace writes the new row whole.
#include <cstring>
#include <string_view>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"

namespace {

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO AutoBlockIP VALUES(@ip, @recordtime, @expiretime, @isDeny, @ipstd);";
constexpr std::string_view kReplace = "REPLACE INTO AutoBlockIP VALUES(@ip, @recordtime, @expiretime, @isDeny, @ipstd);";
static_assert(kInsert.size() == 89);
static_assert(kReplace.size() == 80);

// The index of a named parameter, 0 when the statement has no such name.
int index_of(sqlite3_stmt *stmt, const char *name) { return sqlite3_bind_parameter_index(stmt, name); }

bool bind_text(sqlite3_stmt *stmt, const char *name, const char *text)
{
    int i = index_of(stmt, name);
    return i != 0 && sqlite3_bind_text(stmt, i, text, static_cast<int>(std::strlen(text)), SQLITE_STATIC) == SQLITE_OK;
}

bool bind_int64(sqlite3_stmt *stmt, const char *name, int32_t value)
{
    int i = index_of(stmt, name);
    return i != 0 && sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

bool bind_int(sqlite3_stmt *stmt, const char *name, int value)
{
    int i = index_of(stmt, name);
    return i != 0 && sqlite3_bind_int(stmt, i, value) == SQLITE_OK;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBIPAdd(sqlite3 *db, const char *ip, const char *ipStd,
                                                          int32_t recordTime, int32_t expireTime, int deny,
                                                          int replace)
try {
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
    if (!bind_text(stmt.get(), "@ip", ip) || !bind_int64(stmt.get(), "@recordtime", recordTime) ||
        !bind_int64(stmt.get(), "@expiretime", expireTime) || !bind_int(stmt.get(), "@isDeny", deny) ||
        !bind_text(stmt.get(), "@ipstd", ipStd)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
