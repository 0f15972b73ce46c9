// Adds a whole list of addresses to the deny or the allow list in one
// transaction. The first insert that fails rolls the whole list back. Each
// row stored carries a manual origin (db/entry_origin.h).
#include <ctime>

#include "core/boundary.h"
#include "core/error.h"
#include "db/entry_origin.h"
#include "list/bulk.h"
#include "vexoautoblock.h"

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListAdd(VLIBCSzList *list, int expireTime, int deny, int replace)
try {
    if (list == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const vexo::EntryOrigin origin = vexo::manual_origin();
    return VEXO_BULK_TRANSACTION(vexo::Vacuum::No, [&](sqlite3 *db) {
        char standard[46] = {};
        vexo::OriginWriter origins(db);
        return vexo::for_each_present_item(list, [&](const char *, const char *present) {
            // The standard form comes from the present form, never from the caller's text.
            if (VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) < 0)
                return true;
            auto now = static_cast<int32_t>(std::time(nullptr));
            return VEXOAutoBlockDBIPAdd(db, present, standard, now, expireTime, deny, replace) == 0 &&
                   (sqlite3_changes(db) == 0 || origins.write(present, origin));
        });
    });
}
VEXO_BOUNDARY_CATCH(-1)
