// The shape of the list pages (addresses and networks): an array of rows
// filled by stepping the page statement.
#ifndef VEXO_LIST_PAGE_ROWS_H
#define VEXO_LIST_PAGE_ROWS_H

#include <cstdint>
#include <span>
#include <sqlite3.h>

#include "core/error.h"

namespace vexo::list {

// Steps stmt into rows, at most one row each, until it is done or rows is
// full. fill(stmt, row) writes the statement's current row into row, or
// returns false without writing to pass over a row the library did not
// write. The number of rows written, or -1 after a failed step (logged, and
// recorded at where as ERR_OPERATION_FAILED): a failure must not come back
// as a short list.
template <typename Row, typename Fill>
int32_t step_rows(sqlite3 *db, sqlite3_stmt *stmt, std::span<Row> rows, const ErrorSite &where, Fill fill)
{
    int32_t read = 0;
    while (static_cast<size_t>(read) < rows.size()) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            log_error("%s:%d sqlite3_step error: %s.\n", where.file, where.line, sqlite3_errmsg(db));
            where.record(ERR_OPERATION_FAILED);
            return -1;
        }
        if (fill(stmt, rows[static_cast<size_t>(read)]))
            read++;
    }
    return read;
}

} // namespace vexo::list

#endif
