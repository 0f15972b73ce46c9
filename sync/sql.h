// The daemon's own SQLite connections (the journal, the read of the local
// lists): the library's statement helpers and owners, and their opening
// with the reason of a failure.
#ifndef VEXO_SYNC_SQL_H
#define VEXO_SYNC_SQL_H

#include <sqlite3.h>
#include <string>

#include "calls/sqlite.h"
#include "core/guards.h"

namespace vexosync {

// Opens path into db with the open flags, waiting up to 3 s for another
// process's lock on each statement. Empty on success, else "path: why".
inline std::string open_database(const std::string &path, int flags, vexo::Connection &db)
{
    if (vexo::open_connection(path.c_str(), flags, 3000, db) == SQLITE_OK)
        return {};
    return path + ": " + sqlite3_errmsg(db.get());
}

} // namespace vexosync

#endif
