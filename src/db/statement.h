// Statement helpers of the block database beyond the shared ones of
// calls/sqlite.h: reading the terms of a list row, binding named parameters,
// running a statement text made with sqlite3_mprintf.
#ifndef VEXO_DB_STATEMENT_H
#define VEXO_DB_STATEMENT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sqlite3.h>

#include "calls/sqlite.h"
#include "core/error.h"

namespace vexo {

// The RecordTime, ExpireTime and Deny columns of a list row, at col and the
// two after it, into row's fields of those names, read as every lookup of
// the library reads them: the times cut to their low 32 bits, Deny as an int.
template <typename Row> void column_terms(sqlite3_stmt *stmt, int col, Row *row)
{
    row->recordTime = static_cast<int32_t>(sqlite3_column_int64(stmt, col));
    row->expireTime = static_cast<int32_t>(sqlite3_column_int64(stmt, col + 1));
    row->deny = sqlite3_column_int(stmt, col + 2);
}

// Named parameters (@name): false when the statement has no parameter of
// that name or SQLite refuses the value.
inline bool bind_int(sqlite3_stmt *stmt, const char *name, int value)
{
    const int i = sqlite3_bind_parameter_index(stmt, name);
    return i != 0 && sqlite3_bind_int(stmt, i, value) == SQLITE_OK;
}

inline bool bind_int64(sqlite3_stmt *stmt, const char *name, int64_t value)
{
    const int i = sqlite3_bind_parameter_index(stmt, name);
    return i != 0 && sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

// Without a copy: text must outlive the statement's use of it.
inline bool bind_text(sqlite3_stmt *stmt, const char *name, const char *text)
{
    const int i = sqlite3_bind_parameter_index(stmt, name);
    return i != 0 &&
           sqlite3_bind_text(stmt, i, text, static_cast<int>(std::strlen(text)), SQLITE_STATIC) == SQLITE_OK;
}

// Runs a statement text made by sqlite3_mprintf and frees it: a null text
// (no memory) is recorded at where as ERR_NO_MEMORY, a failed run as
// ERR_OPERATION_FAILED.
inline bool run_made_sql(sqlite3 *db, char *made, const ErrorSite &where)
{
    const SqlText sql(made);
    if (sql.get() == nullptr) {
        where.record(ERR_NO_MEMORY);
        return false;
    }
    if (!run_sql(db, sql.get())) {
        where.record(ERR_OPERATION_FAILED);
        return false;
    }
    return true;
}

} // namespace vexo

#endif
