// Deletes a whole list of addresses from both lists in one transaction, then
// compacts the database and clears the failed-login records of every item, so
// an address taken off the deny list starts counting afresh.
#include <cstdio>

#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace {

bool run(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool deleteItems(sqlite3 *db, const VLIBCSzList *list)
{
    if (VEXOAutoBlockDBReleaseExpire(db) < 0)
        return false;
    char present[46] = {};
    for (int i = 0; i < list->count; i++) { // the count is read anew for each item
        const char *item = VLIBCSzListGet(list, i);
        if (item == nullptr || VEXOAutoBlockIPToPresentFormat(item, present, sizeof present) < 0)
            continue;
        if (VEXOAutoBlockDBIPDel(db, present) < 0)
            return false;
    }
    return true;
}

// The database part; the handle is closed when it returns.
int deleteList(const VLIBCSzList *list)
{
    if (list == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    if (!run(db.get(), "BEGIN")) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    if (!deleteItems(db.get(), list)) {
        run(db.get(), "ROLLBACK");
        return -1;
    }
    if (!run(db.get(), "COMMIT")) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        run(db.get(), "ROLLBACK");
        return -1;
    }
    run(db.get(), "VACUUM"); // outside the transaction; compaction is best effort
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListDel(VLIBCSzList *list)
{
    int rc = deleteList(list);
    // The attempts are cleared on every path. After a failure the reason
    // stays the one of the failure, not one the reset may record.
    const int code = VLIBCErrGet();
    char file[128] = {};
    const char *where = VLIBCErrorGetFile();
    std::snprintf(file, sizeof file, "%s", where != nullptr ? where : "");
    const int line = VLIBCErrorGetLine();
    resetFailLogin(list);
    if (rc < 0)
        VLIBCErrSetEx(code, file, line);
    return rc;
}
