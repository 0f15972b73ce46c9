// The one lookup of an address's row in AutoBlockIP, shared by the two
// status calls (db/autoblock_db_ip_status*.cc).
#ifndef VEXO_DB_IP_ROW_H
#define VEXO_DB_IP_ROW_H

#include <cstdint>
#include <sqlite3.h>
#include <string_view>

#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"
#include "vexoautoblock.h"

namespace vexo {

struct IpRow {
    bool found = false;
    int32_t recordTime = 0;
    int32_t expireTime = 0; // low 32 bits, as every time of the library
    int deny = 0;
    int status() const { return found ? getStatusCode(deny, expireTime) : AUTOBLOCK_STATUS_NONE; }
};

// Reads the row of ip (present form) into row, found or not. A failed
// lookup is not "no row" (for example the database stayed locked past the
// busy timeout: status 2 would let a denied address through): it is
// recorded at where as ERR_DB_ACCESS and gives false.
inline bool read_ip_row(sqlite3 *db, const char *ip, IpRow *row, const ErrorSite &where)
{
    static constexpr std::string_view kSelect = "SELECT * FROM AutoBlockIP WHERE IP = @ip;";
    static_assert(kSelect.size() == 41);
    Statement stmt;
    if (!prepare_with(db, kSelect.data(), &stmt, ip)) {
        where.record(ERR_DB_ACCESS);
        return false;
    }
    switch (sqlite3_step(stmt.get())) {
    case SQLITE_ROW:
        row->found = true;
        column_terms(stmt.get(), 1, row); // IP comes first
        return true;
    case SQLITE_DONE:
        return true;
    default:
        where.record(ERR_DB_ACCESS);
        return false;
    }
}

} // namespace vexo

#endif
