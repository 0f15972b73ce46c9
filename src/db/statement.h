// Binding a statement's named parameters. Each is false when the statement
// has no parameter of that name or SQLite refuses the value.
#ifndef VEXO_DB_STATEMENT_H
#define VEXO_DB_STATEMENT_H

#include <cstdint>
#include <cstring>
#include <sqlite3.h>

namespace vexo {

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

} // namespace vexo

#endif
