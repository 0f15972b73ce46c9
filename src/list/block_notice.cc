// The terms, the end and the notice of a block, shared by the address and
// network blocks.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/error.h"
#include "core/guards.h"
#include "core/settings.h"
#include "core/time_math.h"
#include "db/block_history.h"
#include "list/block.h"
#include "net/net_settings.h"

namespace vexo {

namespace {
constexpr unsigned int kEventAutoBlockAdd = 0x12A00004;
} // namespace

// The moment a block taken at now ends; 0 when blocks never end. Computed wide:
// a day count far in the future must not wrap into the past, so the end is
// held at the last second a 32-bit time can name.
int32_t block_expiry(int32_t expireDays, int64_t now)
{
    if (expireDays == 0)
        return 0;
    return clamp_to_int32(now + kSecondsPerDay * expireDays);
}

bool read_block_terms(BlockTerms *terms, const char *file, int line)
{
    if (!read_conf(terms->conf, file, line))
        return false;
    terms->growth = net::net_settings().expireGrowth;
    terms->now = std::time(nullptr);
    return true;
}

bool grown_expiry(sqlite3 *db, const char *entry, const BlockTerms &terms, int32_t *expiry)
{
    return history_expiry(db, entry, block_expiry(terms.conf.expireDays, terms.now), terms.growth, terms.now, expiry);
}

namespace {

// The values of the notification. A value the map fails to take is logged
// and left out (the map's failure stays in the error slot); the notification
// still goes with the others.
void set_notice_values(StringMap &values, const char *hostname, const char *when, const char *address,
                       const AutoBlockConf *conf, const char *service, const char *file, int line)
{
    char attempts[16] = {};
    char minutes[16] = {};
    std::snprintf(attempts, sizeof attempts, "%d", conf->attempts);
    std::snprintf(minutes, sizeof minutes, "%d", conf->attemptMinutes);
    const struct {
        const char *key;
        const char *value;
    } fields[] = {
        {"%HOSTNAME%", hostname},
        {"%AUTOBLOCK_TIME%", when},
        {"%CLIENT_IP%", address},
        {"%AUTOBLOCK_ATTEMPTS%", attempts},
        {"%AUTOBLOCK_ATTEMPT_MIN%", minutes},
        {"%SERVICE%", service},
    };
    for (const auto &f : fields) {
        if (VLIBCSzHashSetValue(values.address(), f.key, f.value) < 0) {
            syslog(LOG_ERR, "%s:%d VLIBCSzHashSetValue() failed! key[%s], vexoerr=[0x%04X]", file, line, f.key,
                   VLIBCErrGet());
        }
    }
}

} // namespace

// The event log entry and the notification of a newly blocked address or
// network (address is its present form or "ADDRESS/PREFIX"). Its
// failures never undo the block; they show only in the error slot.
void notify_auto_block_add(const char *address, const AutoBlockConf *conf, const char *service, const char *file,
                        int line)
{
    char text[1024] = {};
    char hostname[64] = {};
    time_t now = std::time(nullptr);

    if (address == nullptr || conf == nullptr) {
        VLIBCErrSetEx(ERR_BAD_PARAMETERS, file, line);
        return;
    }

    // The event comes first, so it is written whatever fails below.
    const LogText shown_service(service);
    VEXOLogSet1(1, 2, kEventAutoBlockAdd, address, shown_service.get(), "", "");

    std::memset(hostname, 0, sizeof hostname);
    if (VEXOLnxGetHostname(hostname) < 0) {
        VLIBCErrSetEx(ERR_HOSTNAME_FAILED, file, line);
        return;
    }

    vexo::StringMap values(VLIBCSzHashAlloc(512));
    if (values.get() == nullptr) {
        VLIBCErrSetEx(ERR_NO_MEMORY, file, line);
        return;
    }

    // ctime_r: the same text as ctime without its shared buffer, since host
    // daemons may block from several threads.
    char when[64] = {};
    const char *printed = ctime_r(&now, when);
    std::snprintf(text, sizeof text, "%s", printed != nullptr ? printed : "");
    if (VLIBCStrTrimSpace(text, 0) < 0) {
        syslog(LOG_ERR, "%s:%d VLIBCStrTrimSpace() failed! szInput[%s], vexoerr=[0x%04X]", file, line, text,
               VLIBCErrGet());
        std::snprintf(text, sizeof text, "%s", "00:00:00");
    }

    const char *service_value = service != nullptr ? shown_service.get() : "AutoBlock";
    set_notice_values(values, hostname, text, address, conf, service_value, file, line);

    VEXOSysNotifySendNotifiction("AutoBlockAdd", values.address());
}

} // namespace vexo
