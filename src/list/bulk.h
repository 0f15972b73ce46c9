// The frame of the bulk operations: one transaction per call, so other
// processes see none or all of a list's changes, the release of expired rows
// included.
#ifndef VEXO_LIST_BULK_H
#define VEXO_LIST_BULK_H

#include <cstdio>
#include <sqlite3.h>

#include "db/change_log.h"
#include "db/schema_upgrade.h"
#include "db/snapshot.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

enum class Vacuum { No, AfterCommit };

// Opens the database, adds what the schema lacks and the change log, runs
// BEGIN, releases expired rows, then work(db), then COMMIT (db/transaction.h),
// compacts the database when asked, and renews the lists snapshot
// (db/snapshot.h). work returns false after recording its reason. Errors of
// the frame are recorded with the operation's file and the line of its call.
template <typename Work> int bulk_transaction(const char *file, int line, Vacuum vacuum, Work work)
{
    Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;
    upgrade_schema(db.get());
    if (!add_change_log(db.get()))
        return -1;
    if (!run_transaction(db.get(), ErrorSite{file, line},
                         [&] { return VEXOAutoBlockDBReleaseExpire(db.get()) >= 0 && work(db.get()); }))
        return -1;
    if (vacuum == Vacuum::AfterCommit)
        run_sql(db.get(), "VACUUM"); // outside the transaction; compaction is best effort
    refresh_snapshot(db.get());
    return 0;
}

// Calls fn(item, present) for each item of the list that converts to present
// form; NULL items and texts that are no numeric address are skipped. The
// count is read anew before each item. Stops at the first false.
template <typename Fn> bool for_each_present_item(const VLIBCSzList *list, Fn fn)
{
    char present[46] = {};
    for (int i = 0; i < list->count; i++) {
        const char *item = VLIBCSzListGet(list, i);
        if (item == nullptr || VEXOAutoBlockIPToPresentFormat(item, present, sizeof present) < 0)
            continue;
        if (!fn(item, present))
            return false;
    }
    return true;
}

// The deletes clear the attempts of every item on every path. After a
// failure the error slot keeps the failure's reason, not one the reset may
// record on its way.
inline int reset_keeping_reason(VLIBCSzList *list, int rc)
{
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

} // namespace vexo

#define VEXO_BULK_TRANSACTION(vacuum, work) ::vexo::bulk_transaction(__FILE_NAME__, __LINE__, (vacuum), (work))

#endif
