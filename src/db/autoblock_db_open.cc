// Opens the block database for one operation, creating it on first use.
//
// The file holds the deny and allow lists and belongs to root alone (0:0,
// 0600). To keep it that way from its first byte, the file is created here,
// exclusively and with mode 0600, before SQLite sees it, and SQLite is never
// allowed to create it itself: a creator killed at any point leaves at worst
// an empty root-only file. An empty file at the path (a creator that died, or
// any other empty file) is given the schema, owner and mode like a new one;
// only a file this open created is removed again when the open fails.
//
// A new file then gets the rest of the schema at once (db/schema_upgrade.h)
// and its lists snapshot (db/snapshot.h); an existing one gets them from the
// next writer, and every file the change log (db/change_log.h) from its
// first writer.
//
// Locking between processes is SQLite's own; every handle waits up to 3000 ms
// for a lock another process holds. The schema script uses IF NOT EXISTS, so
// two processes that both find the file empty can both run it safely.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls/sqlite.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "db/file_guard.h"
#include "db/schema_upgrade.h"
#include "db/snapshot.h"

namespace {

constexpr const char *kSchema =
    "BEGIN;CREATE TABLE IF NOT EXISTS AutoBlockIP(IP varchar(50) PRIMARY KEY,RecordTime date NOT NULL,ExpireTime "
    "date NOT NULL,Deny boolean NOT NULL,IPStd varchr(50) NOT NULL);CREATE INDEX IF NOT EXISTS result_expiretime_idx "
    "ON AutoBlockIP(ExpireTime);CREATE INDEX IF NOT EXISTS result_deny_idx ON AutoBlockIP(Deny);COMMIT;";

constexpr int kBusyTimeoutMs = 3000;

// How the open found the path before SQLite opened it.
struct Found {
    bool created = false;     // this open created the file (and may remove it again)
    bool needsSchema = false; // new or empty: give it schema, owner and mode
};

// Gives a new or empty database file to root, mode 0600. An unprivileged
// creator cannot give it away (EPERM is expected then); other failures are
// logged, and SQLite's open after this tells whether the file is usable.
void make_root_only(int fd, const char *path)
{
    if (::fchown(fd, 0, 0) != 0 && !(errno == EPERM && ::geteuid() != 0))
        VEXO_LOG("%s:%d Fail to give [%s] to root, errno=[%d/%m]", path, errno);
    if (::fchmod(fd, 0600) != 0)
        VEXO_LOG("%s:%d Fail to set the mode of [%s], errno=[%d/%m]", path, errno);
}

// Creates the file root-only when it is missing; tells an existing empty file
// apart from a database. The usual case, a database, costs one lstat.
Found prepare_file(const char *path)
{
    Found found;
    struct stat st;
    if (::lstat(path, &st) == 0 && !(S_ISREG(st.st_mode) && st.st_size == 0))
        return found;
    vexo::UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
        found.created = true;
        found.needsSchema = true;
        make_root_only(fd.get(), path);
        return found;
    }
    if (errno != EEXIST)
        return found; // SQLite's open below reports why the path is unusable
    // An empty file is changed through a descriptor that does not follow a
    // link, so owner and mode only ever change on the file at the path itself.
    fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        found.needsSchema = true;
        make_root_only(fd.get(), path);
    }
    return found;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockDBOpen(sqlite3 **ppDb)
try {
    if (ppDb == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    *ppDb = nullptr;
    const char *path = VEXO_DB_PATH;
    Found found = prepare_file(path);

    // Read-write without SQLITE_OPEN_CREATE: the file exists by now, and if
    // it vanished meanwhile SQLite must not create it with its own mode.
    // Counted before it opens (db/file_guard.h); VEXOAutoBlockDBClose ends
    // the count of every handle, also of one whose open failed.
    vexo::connection_opening();
    if (vexo::open_handle(path, SQLITE_OPEN_READWRITE, kBusyTimeoutMs, ppDb) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_DB_ACCESS);
        VEXO_LOG("%s:%d VEXOAutoBlockDBOpen: %s.\n", sqlite3_errmsg(*ppDb));
        if (*ppDb == nullptr)
            vexo::connection_closed();
        VEXOAutoBlockDBClose(*ppDb);
        *ppDb = nullptr;
        if (found.created)
            ::unlink(path);
        return -1;
    }

    if (found.needsSchema && sqlite3_exec(*ppDb, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        VEXO_LOG("%s:%d VEXOAutoBlockDBOpen: Fail to create TAble: %s.\n", sqlite3_errmsg(*ppDb));
        VEXOAutoBlockDBClose(*ppDb);
        *ppDb = nullptr;
        if (found.created)
            ::unlink(path);
        return -1;
    }
    // A new database gets at once what writers add to older ones.
    if (found.needsSchema)
        vexo::upgrade_schema(*ppDb);

    // Runs on every open; once the legacy deny file is gone it costs one stat.
    // Its outcome is its own: the handle comes back outside any transaction.
    VEXOAutoBlockLegecyToDB(*ppDb);
    // A new database answers checks from the snapshot at once: an empty
    // list is a list too (db/snapshot.h).
    if (found.needsSchema)
        vexo::refresh_snapshot(*ppDb);
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
