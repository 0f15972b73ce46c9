// Deletes the rows of one type (0 allow, 1 deny) for a whole list of
// addresses in one transaction and reports each address it removed, as the
// caller wrote it, on the caller's deleted-items list. Then it compacts the
// database and clears the failed-login records of every item.
//
// Items pushed before a later failure stay on the deleted-items list although
// the rollback restores their rows.
#include "core/boundary.h"
#include "core/error.h"
#include "list/bulk.h"
#include "vexoautoblock.h"

namespace {

int delete_list(int type, const VLIBCSzList *list, VLIBCSzList **deleted)
{
    if (list == nullptr || deleted == nullptr || *deleted == nullptr || static_cast<unsigned>(type) > 1) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return VEXO_BULK_TRANSACTION(vexo::Vacuum::AfterCommit, [&](sqlite3 *db) {
        return vexo::for_each_present_item(list, [&](const char *item, const char *present) {
            int rc = VEXOAutoBlockDBIPDelType(db, type, present);
            if (rc < 0)
                return false;
            if (rc == 1) {
                VEXO_LOG("%s:%d (Skip) delete rule : type=%d, IP=%s ", type, item);
                return true;
            }
            if (VLIBCSzListPush(deleted, item) < 0) {
                VEXO_LOG("%s:%d Failed to push IP into DelList [0x%04X %s:%d]", VLIBCErrGet(),
                         VLIBCErrorGetFile() != nullptr ? VLIBCErrorGetFile() : "", VLIBCErrorGetLine());
                VEXO_SET_ERROR(ERR_OPERATION_FAILED);
                return false;
            }
            return true;
        });
    });
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPListDelType(int type, VLIBCSzList *list, VLIBCSzList **deleted)
try {
    return vexo::reset_keeping_reason(list, delete_list(type, list, deleted));
}
VEXO_BOUNDARY_CATCH(-1)
