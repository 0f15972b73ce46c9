// The frame of every write transaction on a database handle: BEGIN, the work,
// then COMMIT, and ROLLBACK after any failure that follows BEGIN, so other
// processes see none or all of the work; and the guard of a read transaction.
#ifndef VEXO_DB_TRANSACTION_H
#define VEXO_DB_TRANSACTION_H

#include <sqlite3.h>

#include "core/error.h"
#include "db/statement.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

// A read transaction for the life of this object, begun only when the handle
// holds none, so that several reads come from one moment; ended on every
// path, an exception's included.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3 *db) : db_(sqlite3_get_autocommit(db) != 0 && run_sql(db, "BEGIN") ? db : nullptr)
    {
    }
    ~ReadTransaction()
    {
        if (db_ != nullptr)
            run_sql(db_, "COMMIT");
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

    bool began() const { return db_ != nullptr; }

private:
    sqlite3 *db_;
};

// Runs work() between BEGIN and COMMIT on db. work returns false after
// recording its own reason; the transaction is then rolled back. A failed
// BEGIN or COMMIT is recorded at where as ERR_OPERATION_FAILED (the legacy
// migration records nothing: the next open retries it). True once committed.
template <typename Work> bool run_transaction(sqlite3 *db, const ErrorSite &where, Work &&work)
{
    if (!run_sql(db, "BEGIN")) {
        where.record(ERR_OPERATION_FAILED);
        return false;
    }
    if (!work()) {
        run_sql(db, "ROLLBACK");
        return false;
    }
    if (!run_sql(db, "COMMIT")) {
        where.record(ERR_OPERATION_FAILED);
        run_sql(db, "ROLLBACK");
        return false;
    }
    return true;
}

} // namespace vexo

#define VEXO_TRANSACTION(db, work) ::vexo::run_transaction((db), VEXO_HERE, (work))

#endif
