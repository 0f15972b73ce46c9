// The daemon's SQLite owners: its own connections (the journal, the read of
// the local lists) and their statements, each released on every path.
#ifndef VEXO_SYNC_SQL_H
#define VEXO_SYNC_SQL_H

#include <sqlite3.h>
#include <string>

#include "core/guards.h"

namespace vexosync {

using Connection = vexo::Owned<sqlite3, sqlite3_close>;

// Opens path into db with the open flags, waiting up to 3 s for another
// process's lock on each statement. Empty on success, else "path: why".
inline std::string open_connection(const std::string &path, int flags, Connection &db)
{
    sqlite3 *handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    db.reset(handle); // a failed open leaves a handle for its message
    if (rc != SQLITE_OK)
        return path + ": " + sqlite3_errmsg(handle);
    sqlite3_busy_timeout(handle, 3000);
    return {};
}

// A statement prepared on construction (get() is null when that failed) and
// finalized with its owner.
class Stmt {
public:
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    sqlite3_stmt *get() const { return st_; }
    std::string text(int col) const
    {
        const unsigned char *t = sqlite3_column_text(st_, col);
        return t != nullptr ? reinterpret_cast<const char *>(t) : "";
    }

private:
    sqlite3_stmt *st_ = nullptr;
};

} // namespace vexosync

#endif
