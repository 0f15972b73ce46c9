// Adds a whole list of addresses to the deny or the allow list in one
// transaction: other processes see none or all of it, the release of expired
// rows included. The first insert that fails rolls the whole list back.
#include <ctime>

#include "core/error.h"
#include "core/guards.h"
#include "vexoautoblock.h"

namespace {

bool run(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Inserts every item that converts; items that are NULL or no numeric
// address are skipped. False on the first failure, its reason recorded.
bool addItems(sqlite3 *db, const VLIBCSzList *list, int expireTime, int deny, int replace)
{
    if (VEXOAutoBlockDBReleaseExpire(db) < 0)
        return false;
    char present[46] = {};
    char standard[46] = {};
    for (int i = 0; i < list->count; i++) { // the count is read anew for each item
        const char *item = VLIBCSzListGet(list, i);
        if (item == nullptr || VEXOAutoBlockIPToPresentFormat(item, present, sizeof present) < 0)
            continue;
        // The standard form comes from the present form, never from the caller's text.
        if (VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) < 0)
            continue;
        auto now = static_cast<int32_t>(std::time(nullptr));
        if (VEXOAutoBlockDBIPAdd(db, present, standard, now, expireTime, deny, replace) < 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListAdd(VLIBCSzList *list, int expireTime, int deny, int replace)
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
    if (!addItems(db.get(), list, expireTime, deny, replace)) {
        run(db.get(), "ROLLBACK");
        return -1;
    }
    if (!run(db.get(), "COMMIT")) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        run(db.get(), "ROLLBACK");
        return -1;
    }
    return 0;
}
