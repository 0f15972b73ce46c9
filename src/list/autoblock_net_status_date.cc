// The network entry of a network, or the one that decides for an address:
// a live allow network if one covers it (the longest), else a live deny
// network (the longest). A read only, like the address status.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/boundary.h"
#include "core/error.h"
#include "db/net_store.h"
#include "db/statement.h"

namespace {

// The entries that may decide: the asked network's own entry, or every
// entry covering the asked address. A database without network tables has
// none.
bool candidate_rows(sqlite3 *db, bool is_network, const vexo::net::Network &asked,
                    const vexo::net::Bytes &address, std::vector<vexo::net::NetRow> *rows)
{
    if (!is_network)
        return vexo::net::net_rows_covering(db, address, rows);
    vexo::net::NetRow row;
    int rc = vexo::net::net_get(db, asked, &row);
    if (rc == 0)
        rows->push_back(row);
    return rc >= 0 || std::strncmp(sqlite3_errmsg(db), "no such table", 13) == 0;
}

// A live allow entry before a live deny entry, each the first found; null
// when none decides.
const vexo::net::NetRow *deciding_row(const std::vector<vexo::net::NetRow> &rows, bool is_network)
{
    for (int deny : {0, 1})
        for (const auto &r : rows)
            if ((r.deny != 0) == (deny != 0) && getStatusCode(r.deny, r.expireTime) != AUTOBLOCK_STATUS_NONE)
                return &r;
    if (is_network && !rows.empty())
        return &rows.front(); // the asked network's expired entry: status none, dates kept
    return nullptr;
}

int network_status(const char *text, int32_t *status, int32_t *expireTime, int32_t *recordTime, char *network,
                   int size)
{
    if (text == nullptr || status == nullptr || expireTime == nullptr || recordTime == nullptr ||
        network == nullptr || size < 52) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::net::Network asked;
    vexo::net::Bytes address{};
    const bool is_network = std::strchr(text, '/') != nullptr;
    if (is_network ? vexo::net::parse_cidr(text, &asked) != vexo::net::CidrError::None
                   : !vexo::net::parse_address(text, &address)) {
        VEXO_SET_ERROR(ERR_BAD_ADDRESS);
        return -1;
    }
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    std::vector<vexo::net::NetRow> rows;
    if (!candidate_rows(db.get(), is_network, asked, address, &rows))
        return -1;

    const vexo::net::NetRow *decides = deciding_row(rows, is_network);
    if (decides == nullptr) {
        *status = AUTOBLOCK_STATUS_NONE;
        *expireTime = 0;
        *recordTime = 0;
        network[0] = '\0';
        return 0;
    }
    *status = getStatusCode(decides->deny, decides->expireTime);
    *expireTime = decides->expireTime;
    *recordTime = decides->recordTime;
    std::snprintf(network, static_cast<size_t>(size), "%s", vexo::net::format_network(decides->net).c_str());
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockNetStatusDate(const char *text, int32_t *status,
                                                                int32_t *expireTime, int32_t *recordTime,
                                                                char *network, int size)
try {
    return network_status(text, status, expireTime, recordTime, network, size);
}
VEXO_BOUNDARY_CATCH(-1)
