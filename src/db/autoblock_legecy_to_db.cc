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
#include "vexoautoblock.h"

#include <sqlite3.h>

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The walker hands the callback only the record, so the handle and the window
// travel here. Per thread, so two threads of one host process migrating at
// once cannot mix up each other's handles.
struct MigrationContext {
    sqlite3 *db = nullptr;
    int32_t windowSeconds = 0;
    bool insertFailed = false; // a row could not be written: keep the file
};
thread_local MigrationContext context;

// Wide arithmetic cut to the 32-bit range of times: a hostile setting or
// record time must not overflow.
int32_t clamp32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

int legacyEntryToDB(int fd, AutoBlockEntry *entry, void *arg)
{
    (void)fd;
    (void)arg;
    if (entry == nullptr)
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    char present[46] = {};
    char standard[46] = {};
    int32_t expireTime =
        context.windowSeconds != 0 ? clamp32(int64_t{entry->time} + context.windowSeconds) : 0;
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

bool exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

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

    AutoBlockMmapParam param;
    std::memset(&param, 0, sizeof param);
    param.prot = PROT_READ;
    param.mapFlags = MAP_SHARED;
    param.action = AUTOBLOCK_MMAP_CALLBACK;
    param.lockOperation = LOCK_SH | LOCK_NB;
    param.openFlags = O_RDONLY;
    param.fileSize = static_cast<int32_t>(st.st_size);
    param.startOffset = 0;
    param.now = now;
    param.path = path;
    param.callback = legacyEntryToDB;

    AutoBlockConf conf;
    std::memset(&conf, 0, sizeof conf);
    if (VEXOAutoBlockConfGet(&conf) < 0)
        return;
    const int32_t window = clamp32(kSecondsPerDay * conf.expireDays);
    context = MigrationContext{db, window, false};
    param.windowSeconds = window;

    if (!exec(db, "BEGIN"))
        return;
    // The file's lock is waited for about a second at most: a local user who
    // holds it must not stall every open. A busy file stays for a later open.
    const vexo::OpenOptions wait{vexo::kShortLockWait};
    if (vexo::walk_record_file(param, -1, nullptr, wait) < 0) {
        VEXO_LOG("%s:%d AutoBlockIMmapProcess() failed, vexoerr=[0x%04X]", VLIBCErrGet());
        exec(db, "ROLLBACK");
        return;
    }
    if (context.insertFailed || !exec(db, "COMMIT")) {
        exec(db, "ROLLBACK");
        return;
    }
    ::unlink(path);
}
VEXO_BOUNDARY_CATCH()
