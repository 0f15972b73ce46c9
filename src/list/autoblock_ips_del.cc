// Deletes a whole list of addresses from both lists in one transaction, then
// compacts the database and clears the failed-login records of every item, so
// an address taken off the deny list starts counting afresh.
#include "core/boundary.h"
#include "core/error.h"
#include "list/bulk.h"
#include "vexoautoblock.h"

namespace {

int delete_list(const VLIBCSzList *list)
{
    if (list == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return VEXO_BULK_TRANSACTION(vexo::Vacuum::AfterCommit, [&](sqlite3 *db) {
        return vexo::for_each_present_item(
            list, [&](const char *, const char *present) { return VEXOAutoBlockDBIPDel(db, present) == 0; });
    });
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListDel(VLIBCSzList *list)
try {
    return vexo::reset_keeping_reason(list, delete_list(list));
}
VEXO_BOUNDARY_CATCH(-1)
