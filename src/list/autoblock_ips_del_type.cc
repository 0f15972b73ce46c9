// Deletes the rows of one type (0 allow, 1 deny) for a whole list of
// addresses in one transaction and reports each address it removed, as the
// caller wrote it, on the caller's deleted-items list. Then it compacts the
// database and clears the failed-login records of every item.
//
// Items pushed before a later failure stay on the deleted-items list although
// the rollback restores their rows.
#include <cstdio>

#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace {

bool run(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool deleteItems(sqlite3 *db, int type, const VLIBCSzList *list, VLIBCSzList **deleted)
{
    if (VEXOAutoBlockDBReleaseExpire(db) < 0)
        return false;
    char present[46] = {};
    for (int i = 0; i < list->count; i++) { // the count is read anew for each item
        const char *item = VLIBCSzListGet(list, i);
        if (item == nullptr || VEXOAutoBlockIPToPresentFormat(item, present, sizeof present) < 0)
            continue;
        int rc = VEXOAutoBlockDBIPDelType(db, type, present);
        if (rc < 0)
            return false;
        if (rc == 1) {
            VEXO_LOG("%s:%d (Skip) delete rule : type=%d, IP=%s ", type, item);
            continue;
        }
        if (VLIBCSzListPush(deleted, item) < 0) {
            VEXO_LOG("%s:%d Failed to push IP into DelList [0x%04X %s:%d]", VLIBCErrGet(),
                     VLIBCErrorGetFile() != nullptr ? VLIBCErrorGetFile() : "", VLIBCErrorGetLine());
            VEXO_SET_ERROR(ERR_OPERATION_FAILED);
            return false;
        }
    }
    return true;
}

// The database part; the handle is closed when it returns.
int deleteList(int type, const VLIBCSzList *list, VLIBCSzList **deleted)
{
    if (list == nullptr || deleted == nullptr || *deleted == nullptr || static_cast<unsigned>(type) > 1) {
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
    if (!deleteItems(db.get(), type, list, deleted)) {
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

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListDelType(int type, VLIBCSzList *list, VLIBCSzList **deleted)
{
    int rc = deleteList(type, list, deleted);
    // The attempts are cleared on every path, argument failures included.
    // After a failure the reason stays the one of the failure.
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
