// The legacy deny-file migration over arbitrary file contents: every row it
// inserts is a deny row whose address is a present form (it parses and is its
// own present form) with the standard form made from it, and the database
// stays sound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace {

void write_all(const char *path, const uint8_t *data, size_t size, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        mkdir(VEXO_ROOT_DIR, 0755);
        mkdir(VEXO_ROOT_DIR "/etc", 0755);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 32 * 1024)
        return 0;
    // First byte: expire days 0..3; the rest is the legacy file.
    char conf[128];
    int n = snprintf(conf, sizeof conf, "autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=%d\n",
                     data[0] % 4);
    write_all(VEXO_CONF_PATH, reinterpret_cast<const uint8_t *>(conf), static_cast<size_t>(n), 0644);
    unlink(VEXO_DB_PATH);
    write_all(VEXO_LEGACY_DENY_PATH, data + 1, size - 1, 0600);

    sqlite3 *db = nullptr;
    if (VEXOAutoBlockDBOpen(&db) != 0)
        abort();
    if (access(VEXO_LEGACY_DENY_PATH, F_OK) == 0)
        abort(); // a successful migration deletes the file
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT IP, Deny, IPStd FROM AutoBlockIP", -1, &stmt, nullptr) != SQLITE_OK)
        abort();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const char *ip = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        const char *std_form = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2));
        char present[46], standard[46];
        if (ip == nullptr || std_form == nullptr || sqlite3_column_int(stmt, 1) != 1)
            abort();
        if (VEXOAutoBlockIPToPresentFormat(ip, present, sizeof present) != 0 || strcmp(present, ip) != 0)
            abort();
        if (VEXOAutoBlockIPToStandardFormat(ip, standard, sizeof standard) != 0 || strcmp(standard, std_form) != 0)
            abort();
    }
    sqlite3_finalize(stmt);
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW ||
        strcmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "ok") != 0)
        abort();
    sqlite3_finalize(stmt);
    VEXOAutoBlockDBClose(db);
    return 0;
}
