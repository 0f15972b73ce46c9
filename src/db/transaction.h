// The frame of every write transaction on a database handle: BEGIN, the work,
// then COMMIT, and ROLLBACK after any failure that follows BEGIN, so other
// processes see none or all of the work.
#ifndef VEXO_DB_TRANSACTION_H
#define VEXO_DB_TRANSACTION_H

#include <sqlite3.h>

#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

inline bool run_sql(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Where a failed BEGIN or COMMIT is recorded (ERR_OPERATION_FAILED): the
// operation's file and the line of its call. Without a file nothing is
// recorded (the legacy migration fails silently; the next open retries it).
struct ErrorSite {
    const char *file;
    int line;
    void record() const
    {
        if (file != nullptr)
            VLIBCErrSetEx(ERR_OPERATION_FAILED, file, line);
    }
};
inline constexpr ErrorSite kUnrecorded{nullptr, 0};

// Runs work() between BEGIN and COMMIT on db. work returns false after
// recording its own reason; the transaction is then rolled back. True once
// committed.
template <typename Work> bool run_transaction(sqlite3 *db, const ErrorSite &where, Work &&work)
{
    if (!run_sql(db, "BEGIN")) {
        where.record();
        return false;
    }
    if (!work()) {
        run_sql(db, "ROLLBACK");
        return false;
    }
    if (!run_sql(db, "COMMIT")) {
        where.record();
        run_sql(db, "ROLLBACK");
        return false;
    }
    return true;
}

} // namespace vexo

#define VEXO_TRANSACTION(db, work) ::vexo::run_transaction((db), ::vexo::ErrorSite{__FILE_NAME__, __LINE__}, (work))

#endif
