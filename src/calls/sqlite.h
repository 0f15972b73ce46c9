// SQLite for the library and for the programs' own databases: the owners of
// a statement, a handle and a made text, running a statement text, preparing
// a statement with its positional parameters (?1, ?2, ...) bound, running it
// or stepping through the rows of a query, reading a text column, and
// opening a connection. They use nothing but SQLite's interface (header
// only), so a program that links SQLite shares them with the library.
#ifndef VEXO_CALLS_SQLITE_H
#define VEXO_CALLS_SQLITE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sqlite3.h>
#include <string>

#include "core/guards.h"
#include "vexoautoblock.h"

namespace vexo {

// A prepared statement; finalized on every path.
class Statement {
public:
    Statement() = default;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }
    sqlite3_stmt *get() const noexcept { return stmt_; }
    sqlite3_stmt **out() noexcept { return &stmt_; }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

// A database handle from VEXOAutoBlockDBOpen; closed through VEXOAutoBlockDBClose.
class Database {
public:
    Database() = default;
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database() { close(); }
    sqlite3 *get() const noexcept { return db_; }
    sqlite3 **out() noexcept { return &db_; }
    void close() noexcept
    {
        VEXOAutoBlockDBClose(db_);
        db_ = nullptr;
    }

private:
    sqlite3 *db_ = nullptr;
};

// Text from sqlite3_mprintf; released with sqlite3_free.
class SqlText {
public:
    explicit SqlText(char *text) noexcept : text_(text) {}
    SqlText(const SqlText &) = delete;
    SqlText &operator=(const SqlText &) = delete;
    ~SqlText() { sqlite3_free(text_); }
    const char *get() const noexcept { return text_; }

private:
    char *text_;
};

// A connection a program opens itself (the tool's look at the database, the
// daemon's journal and its read of the lists), closed with sqlite3_close; the
// library's own go through Database.
using Connection = Owned<sqlite3, sqlite3_close>;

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

// Runs the query sql (values bound as bind_all) and hands each row to
// row(sqlite3_stmt *) -> bool. True when the query ran to its end; false
// when it failed or row returned false for a row (the rest are not read).
template <typename Row, typename... Values>
bool for_each_row(sqlite3 *db, const char *sql, Row &&row, const Values &...values)
{
    Statement stmt;
    if (!prepare_with(db, sql, &stmt, values...))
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

// The one open of SQLite, the library's and the programs': opens path with
// the open flags into *handle, which then waits up to busy_ms for another
// process's lock on each statement. SQLite's result; a failed open may
// leave *handle a handle for its message, to be closed all the same.
inline int open_handle(const char *path, int flags, int busy_ms, sqlite3 **handle)
{
    const int rc = sqlite3_open_v2(path, handle, flags, nullptr);
    if (rc == SQLITE_OK)
        sqlite3_busy_timeout(*handle, busy_ms);
    return rc;
}

// open_handle into a connection of a program's own.
inline int open_connection(const char *path, int flags, int busy_ms, Connection &db)
{
    sqlite3 *handle = nullptr;
    const int rc = open_handle(path, flags, busy_ms, &handle);
    db.reset(handle);
    return rc;
}

} // namespace vexo

#endif
