// Blocking one address: a deny row for the configured number of days, and for
// an address that was not listed before, the system event and the
// "AutoBlockAdd" notification.
//
// The status is read before the transaction, and what the schema lacks is
// added before it (db/schema_upgrade.h); the transaction covers only the
// release of expired rows and the insert. The insert is insert-or-ignore, so
// two processes blocking the same address at once leave one row, and a row
// that is already there (deny, or allow that appeared meanwhile) stays as it
// was. The notification is sent after the database is closed (and the lists
// snapshot renewed, db/snapshot.h), so a slow notifier never holds the
// database lock.
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sqlite3.h>

#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "db/schema_upgrade.h"
#include "db/snapshot.h"
#include "vexoautoblock.h"

namespace {

constexpr unsigned int kEventAutoBlockAdd = 0x12A00004;
constexpr size_t kMaxAddressLength = 45;
constexpr size_t kFormSize = 46;

// The moment a block taken now ends; 0 when blocks never end. Computed wide:
// a day count far in the future must not wrap into the past, so the end is
// held at the last second a 32-bit time can name.
int32_t block_expiry(int32_t expireDays)
{
    if (expireDays == 0)
        return 0;
    int64_t end = static_cast<int64_t>(std::time(nullptr)) + INT64_C(86400) * expireDays;
    if (end > INT32_MAX)
        return INT32_MAX;
    if (end < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(end);
}

// The event log entry and the notification of a newly blocked address. Its
// failures never undo the block; they show only in the error slot.
void notifyAutoBlockAdd(const char *address, const AutoBlockConf *conf, const char *service)
{
    char text[1024] = {};
    char hostname[64] = {};
    time_t now = std::time(nullptr);

    if (address == nullptr || conf == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return;
    }

    // The event comes first, so it is written whatever fails below.
    VEXOLogSet1(1, 2, kEventAutoBlockAdd, address, service, "", "");

    std::memset(hostname, 0, sizeof hostname);
    if (VEXOLnxGetHostname(hostname) < 0) {
        VEXO_SET_ERROR(ERR_HOSTNAME_FAILED);
        return;
    }

    vexo::StringMap values(VLIBCSzHashAlloc(512));
    if (values.get() == nullptr) {
        VEXO_SET_ERROR(ERR_NO_MEMORY);
        return;
    }

    // ctime_r: the same text as ctime without its shared buffer, since host
    // daemons may block from several threads.
    char when[64] = {};
    const char *printed = ctime_r(&now, when);
    std::snprintf(text, sizeof text, "%s", printed != nullptr ? printed : "");
    if (VLIBCStrTrimSpace(text, 0) < 0) {
        VEXO_LOG("%s:%d VLIBCStrTrimSpace() failed! szInput[%s], vexoerr=[0x%04X]", text, VLIBCErrGet());
        std::snprintf(text, sizeof text, "%s", "00:00:00");
    }

    // One buffer serves the time and both numbers: the map copies each value.
    VLIBCSzHashSetValue(values.address(), "%HOSTNAME%", hostname);
    VLIBCSzHashSetValue(values.address(), "%AUTOBLOCK_TIME%", text);
    VLIBCSzHashSetValue(values.address(), "%CLIENT_IP%", address);
    std::snprintf(text, sizeof text, "%d", conf->attempts);
    VLIBCSzHashSetValue(values.address(), "%AUTOBLOCK_ATTEMPTS%", text);
    std::snprintf(text, sizeof text, "%d", conf->attemptMinutes);
    VLIBCSzHashSetValue(values.address(), "%AUTOBLOCK_ATTEMPT_MIN%", text);
    VLIBCSzHashSetValue(values.address(), "%SERVICE%", service != nullptr ? service : "AutoBlock");

    VEXOSysNotifySendNotifiction("AutoBlockAdd", values.address());
}

int block_address(const char *address, const char *service)
{
    char present[kFormSize] = {};
    char standard[kFormSize] = {};

    if (address == nullptr || std::strlen(address) > kMaxAddressLength) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VEXOAutoBlockIPToPresentFormat(address, present, sizeof present) < 0 ||
        VEXOAutoBlockIPToStandardFormat(present, standard, sizeof standard) < 0)
        return -1;

    vexo::Database db;
    if (VEXOAutoBlockDBOpen(db.out()) < 0)
        return -1;

    int status = VEXOAutoBlockDbIpStatus(db.get(), present);
    if (status == AUTOBLOCK_STATUS_ALLOW)
        return 0;

    AutoBlockConf conf = {};
    if (VEXOAutoBlockConfGet(&conf) < 0) {
        VEXO_LOG("%s:%d Fail to get original auto block configuration from %s, vexoerr=[0x%04X]", VEXO_CONF_PATH,
                 VLIBCErrGet());
        return -1;
    }
    int32_t expiry = block_expiry(conf.expireDays);

    vexo::upgrade_schema(db.get());
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    if (VEXOAutoBlockDBReleaseExpire(db.get()) < 0) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    if (VEXOAutoBlockDBIPAdd(db.get(), present, standard, static_cast<int32_t>(std::time(nullptr)), expiry, 1, 0) <
        0) {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    db.close();
    vexo::refresh_snapshot();

    if (status == AUTOBLOCK_STATUS_NONE)
        notifyAutoBlockAdd(present, &conf, service);
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPAddWithService(const char *address, const char *service)
{
    return VEXO_GUARDED(-1, [&] { return block_address(address, service); });
}
