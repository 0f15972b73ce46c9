// Statement helpers of the block database: running a statement text,
// preparing a statement with its positional parameters (?1, ?2, ...) bound,
// stepping through the rows of a query, reading the terms of a list row,
// binding named parameters, and running a statement text made with
// sqlite3_mprintf.
#ifndef VEXO_DB_STATEMENT_H
#define VEXO_DB_STATEMENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sqlite3.h>

#include "core/error.h"
#include "core/guards.h"

namespace vexo {

// Runs one statement text (or several, separated by semicolons); false after
// a failed statement.
inline bool run_sql(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One positional parameter; false when SQLite refuses the value. A text is
// bound without a copy (it must outlive the statement's use of it), a blob
// with one; an empty optional binds NULL.
inline bool bind_at(sqlite3_stmt *stmt, int index, int value)
{
    return sqlite3_bind_int(stmt, index, value) == SQLITE_OK;
}

inline bool bind_at(sqlite3_stmt *stmt, int index, int64_t value)
{
    return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

inline bool bind_at(sqlite3_stmt *stmt, int index, const char *text)
{
    return sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC) == SQLITE_OK;
}

template <size_t N> bool bind_at(sqlite3_stmt *stmt, int index, const std::array<uint8_t, N> &blob)
{
    return sqlite3_bind_blob(stmt, index, blob.data(), static_cast<int>(N), SQLITE_TRANSIENT) == SQLITE_OK;
}

inline bool bind_at(sqlite3_stmt *stmt, int index, const std::optional<int64_t> &value)
{
    return value ? bind_at(stmt, index, *value) : sqlite3_bind_null(stmt, index) == SQLITE_OK;
}

// Binds values to ?1, ?2, ... in order; false at the first refused one.
template <typename... Values> bool bind_all([[maybe_unused]] sqlite3_stmt *stmt, const Values &...values)
{
    [[maybe_unused]] int index = 0;
    return (bind_at(stmt, ++index, values) && ...);
}

// Prepares sql into stmt and binds values to its parameters as bind_all;
// false when SQLite refuses the text or a value.
template <typename... Values> bool prepare_with(sqlite3 *db, const char *sql, Statement *stmt, const Values &...values)
{
    return sqlite3_prepare_v2(db, sql, -1, stmt->out(), nullptr) == SQLITE_OK && bind_all(stmt->get(), values...);
}

// Runs the query sql and hands each row to row(sqlite3_stmt *) -> bool.
// True when the query ran to its end; false when it failed or row returned
// false for a row (the rest are not read).
template <typename Row> bool for_each_row(sqlite3 *db, const char *sql, Row &&row)
{
    Statement stmt;
    if (!prepare_with(db, sql, &stmt))
        return false;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        if (!row(stmt.get()))
            return false;
    return rc == SQLITE_DONE;
}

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
