// The statements of the list page (autoblock_ip_list_get), here so that the
// list benchmark times its floor on the very same text. Every piece is fixed
// text; the match text only ever reaches SQLite as a bound parameter.
#ifndef VEXO_LIST_LIST_STATEMENTS_H
#define VEXO_LIST_LIST_STATEMENTS_H

#include <cstdint>
#include <cstdio>

#include "vexoautoblock.h"

namespace vexo::list {

inline constexpr char kCountSql[] = "SELECT COUNT(*) FROM AutoBlockIP WHERE Deny == @deny AND IP LIKE @match;";
static_assert(sizeof kCountSql - 1 == 72, "the count statement is 72 bytes");
inline constexpr char kKeptCountSql[] = "SELECT IFNULL(SUM(Rows), 0) FROM AutoBlockCount WHERE Deny == @deny;";

// The LIKE pattern of a match text, which matches anywhere in the text: "%"
// TEXT "%", cut to the pattern's 1023 bytes; "%%" (everything) without one.
inline void match_pattern(const char *match, char (&pattern)[1024])
{
    std::snprintf(pattern, sizeof pattern, "%%%s%%", match != nullptr ? match : "");
}

// Order codes 0, 1, 2 and 5; 3 and 4 are not orders.
inline const char *order_clause(uint32_t order)
{
    switch (order) {
    case AUTOBLOCK_ORDER_IPSTD:
        return "ORDER BY IPSTD";
    case AUTOBLOCK_ORDER_RECORDTIME:
        return "ORDER BY RECORDTIME";
    case AUTOBLOCK_ORDER_EXPIRETIME:
        // 2^63 is read as a real above every stored time: rows that never
        // expire sort after all others ascending, before them descending.
        return "ORDER BY CASE WHEN EXPIRETIME = 0 THEN 9223372036854775808 ELSE EXPIRETIME END";
    case AUTOBLOCK_ORDER_NONE:
        return "";
    default:
        return nullptr;
    }
}

inline const char *direction_word(uint32_t direction)
{
    static const char *const words[] = {"ASC", "DESC", ""};
    return direction <= AUTOBLOCK_DIRECTION_NONE ? words[direction] : nullptr;
}

// The page statement; false for an order or a direction that is none. Empty
// pieces keep their separating blanks.
inline bool page_sql(uint32_t order, uint32_t direction, bool filtered, char (&sql)[1024])
{
    const char *dirWord = direction_word(direction);
    const char *orderText = order_clause(order);
    if (dirWord == nullptr || orderText == nullptr)
        return false;
    std::snprintf(sql, sizeof sql, "%s %s %s %s %s;", "SELECT * FROM AutoBlockIP WHERE Deny == @deny",
                  filtered ? "AND IP LIKE @match" : "", orderText, dirWord, "LIMIT @start,@limit");
    return true;
}

} // namespace vexo::list

#endif
