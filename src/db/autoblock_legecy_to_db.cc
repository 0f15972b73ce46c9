// Named for its export VEXOAutoBlockLegecyToDB, spelling and all: callers
// link against that name.
//
// Moves the entries of the legacy deny file into the block database as deny
// rows, then deletes the file. Runs on every open of the database: without the
// file it costs one failed stat.
//
// All rows of one migration go in inside one transaction on the caller's
// handle, and the file is deleted only after that transaction committed, so a
// failure anywhere leaves no half migration: the file stays and the next open
// tries again. That includes an entry whose row could not be written; only
// entries that are no address (or free, or whose block ran out) end with the
// file. Rows are inserted with insert-or-ignore, so a repeated or
// concurrent migration (two processes opening at once) never creates a second
// row or changes an existing one, whichever commits first. The walker holds a
// shared lock on the file for the whole walk.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/boundary.h"
#include "attempt/record_file.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/time_math.h"
#include "db/snapshot.h"
#include "db/transaction.h"
#include "vexoautoblock.h"

#include <sqlite3.h>

namespace {

// What the callback needs besides the record. The walker calls it for every
// live record that is not stale, with the descriptor its caller gave (-1
// here), the record in the walker's own buffer, and the pointer its caller
// gave: here the migration's own context, so two threads of one host
// process migrating at once never share one.
struct MigrationContext {
    sqlite3 *db = nullptr;
    int32_t windowSeconds = 0;
    bool insertFailed = false; // a row could not be written: keep the file
};

int legacy_entry_to_db(int fd, AutoBlockEntry *entry, void *arg)
{
    (void)fd;
    if (entry == nullptr)
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    MigrationContext &context = *static_cast<MigrationContext *>(arg);
    char present[46] = {};
    char standard[46] = {};
    int32_t expireTime =
        context.windowSeconds != 0 ? vexo::clamp_to_int32(int64_t{entry->time} + context.windowSeconds) : 0;
    // An ip field without its NUL is no address text; it must not be read
    // past the record.
    if (std::memchr(entry->ip, '\0', sizeof entry->ip) == nullptr)
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    if (VEXOAutoBlockIPToPresentFormat(entry->ip, present, sizeof present) < 0)
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    if (VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) < 0)
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    // A failed insert is the database's failure (locked past the busy
    // timeout, full, unwritable), not the entry's: the migration must not
    // complete and delete the file, or the entry would be lost. Once one
    // insert failed the rest would only wait for the same lock.
    if (!context.insertFailed &&
        VEXOAutoBlockDBIPAdd(context.db, present, standard, entry->time, expireTime, 1, 0) < 0)
        context.insertFailed = true;
    return AUTOBLOCK_MMAP_CB_CONTINUE;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT void VEXOAutoBlockLegecyToDB(sqlite3 *db)
try {
    const auto now = static_cast<int32_t>(time(nullptr));
    if (db == nullptr)
        return;
    const char *path = VEXO_LEGACY_DENY_PATH;
    struct stat st;
    if (::stat(path, &st) != 0)
        return;
    if (st.st_size == 0) {
        ::unlink(path);
        return;
    }

    AutoBlockConf conf;
    std::memset(&conf, 0, sizeof conf);
    if (VEXOAutoBlockConfGet(&conf) < 0)
        return;
    const int32_t window = vexo::clamp_to_int32(vexo::kSecondsPerDay * conf.expireDays);
    MigrationContext context{db, window, false};
    const AutoBlockMmapParam param =
        vexo::walk_param(vexo::WalkKind::Read, path, st.st_size, now, window, legacy_entry_to_db);

    // The file's lock is waited for about a second at most: a local user who
    // holds it must not stall every open. A busy file stays for a later open.
    const vexo::OpenOptions wait{vexo::kShortLockWait};
    const bool migrated = vexo::run_transaction(db, vexo::kUnrecorded, [&] {
        if (vexo::walk_record_file(param, -1, &context, wait) < 0) {
            VEXO_LOG("%s:%d AutoBlockIMmapProcess() failed, vexoerr=[0x%04X]", VLIBCErrGet());
            return false;
        }
        return !context.insertFailed;
    });
    // The rows moved in change what the checks answer: the snapshot follows.
    if (migrated) {
        ::unlink(path);
        vexo::refresh_snapshot(db);
    }
}
VEXO_BOUNDARY_CATCH()
