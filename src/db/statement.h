// Statement helpers of the block database: running a statement text,
// preparing a statement with its positional parameters (?1, ?2, ...) bound,
// running it or stepping through the rows of a query, reading a text column
// or the terms of a list row, binding named parameters, running a statement
// text made with sqlite3_mprintf, and opening a connection of a program's own.
// They use nothing but SQLite's interface, so the tool and the daemon, which
// link SQLite themselves, share them with the library.
#ifndef VEXO_DB_STATEMENT_H
#define VEXO_DB_STATEMENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sqlite3.h>
#include <string>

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

// Prepares sql with values bound as bind_all and steps it once; true when it
// ran to its end.
template <typename... Values> bool run_with(sqlite3 *db, const char *sql, const Values &...values)
{
    Statement stmt;
    return prepare_with(db, sql, &stmt, values...) && sqlite3_step(stmt.get()) == SQLITE_DONE;
}

// The first column of the query's first row as an integer (values bound as
// bind_all); nothing when the query fails or has no row.
template <typename... Values>
std::optional<int64_t> query_int64(sqlite3 *db, const char *sql, const Values &...values)
{
    Statement stmt;
    if (!prepare_with(db, sql, &stmt, values...) || sqlite3_step(stmt.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(stmt.get(), 0);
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

// A text column of the current row; "" for NULL.
inline std::string column_string(sqlite3_stmt *stmt, int col)
{
    const unsigned char *text = sqlite3_column_text(stmt, col);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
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

// Opens path with the open flags into db, waiting up to busy_ms for another
// process's lock on each statement. SQLite's result; a failed open leaves
// db a handle for its message.
inline int open_connection(const char *path, int flags, int busy_ms, Connection &db)
{
    sqlite3 *handle = nullptr;
    const int rc = sqlite3_open_v2(path, &handle, flags, nullptr);
    db.reset(handle);
    if (rc == SQLITE_OK)
        sqlite3_busy_timeout(handle, busy_ms);
    return rc;
}

} // namespace vexo

#endif
