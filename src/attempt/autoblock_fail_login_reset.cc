// Clearing an address's failed attempts from the attempt file. No privilege
// test: the file's mode 0666 lets every process clear records in it. Root
// also clears the address's attempts in the pending store, and records there
// a clearing that could not get the file's lock in time.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <span>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "addr/present_form.h"
#include "attempt/pending.h"
#include "attempt/reset.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/lookup.h"
#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

// The walk's parameters for the attempt file of size bytes.
AutoBlockMmapParam clearing(off_t size, const AutoBlockConf &conf, int32_t now)
{
    // Minutes to seconds on unsigned numbers: a huge setting wraps instead of
    // overflowing, like every other time sum of the walk.
    const auto window = static_cast<int32_t>(static_cast<uint32_t>(conf.attemptMinutes) * 60U);
    return vexo::walk_param(vexo::WalkKind::Clear, VEXO_ATTEMPT_PATH, size, now, window);
}

// Clears address in the file; the pending store follows the outcome.
int clear_in_file(const char *address, const AutoBlockMmapParam &param, const vexo::OpenOptions &wait)
{
    const char *texts[1] = {address};
    const int rc = param.fileSize > 0 ? vexo::walk_record_file(param, -1, texts, wait) : 0;
    if (::geteuid() != 0)
        return rc;
    if (rc >= 0)
        vexo::pending::clear_address(address);
    else if (VLIBCErrGet() == ERR_LOCK_RETRY_EXCEEDED)
        vexo::pending::add_reset(address, param.now);
    return rc;
}

// Records hold present forms, so that is what is cleared; a text without one
// is compared as the lookup gave it.
struct PresentText {
    char form[sizeof(ResolvedAddress::addr) + 1];
};
PresentText present_text(const ResolvedAddress &r)
{
    PresentText t{};
    const vexo::PresentForm present(r.addr);
    std::snprintf(t.form, sizeof t.form, "%.*s", static_cast<int>(sizeof r.addr),
                  present.ok ? present.form : r.addr);
    return t;
}

// The attempt file's size: 0 when it is missing; -1 when its status is unreadable.
off_t attempt_file_size()
{
    struct stat st;
    if (::stat(VEXO_ATTEMPT_PATH, &st) == 0)
        return st.st_size;
    if (errno == ENOENT)
        return 0;
    VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
    VEXO_SET_ERROR(ERR_STAT_FAILED);
    return -1;
}

// With nothing in the file there is nothing to clear there, but root's
// pending store may still hold attempts of the address.
bool nothing_to_clear(off_t size, const char *address)
{
    if (size != 0)
        return false;
    if (::geteuid() == 0)
        vexo::pending::clear_address(address);
    return true;
}

int reset_failed_login(const char *address)
{
    if (address == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const vexo::Resolved resolved(address);
    if (resolved.empty())
        return -1;

    const off_t size = attempt_file_size();
    if (size < 0)
        return -1;
    if (size == 0) {
        for (const ResolvedAddress &r : resolved)
            nothing_to_clear(0, present_text(r).form);
        return 0;
    }

    AutoBlockConf conf = {};
    if (VEXOAutoBlockConfGet(&conf) < 0)
        return -1;
    const AutoBlockMmapParam param = clearing(size, conf, static_cast<int32_t>(::time(nullptr)));

    // One walk, and so one hold of the lock, per resolved address: other
    // processes may use the file in between. A failed walk leaves its reason
    // in the error slot and the next address is still cleared.
    for (const ResolvedAddress &r : resolved)
        clear_in_file(present_text(r).form, param, vexo::OpenOptions{});
    return 0;
}

} // namespace

namespace vexo {

int reset_resolved(const char *address, WaitBudget &budget)
{
    const off_t size = attempt_file_size();
    if (size < 0)
        return -1;
    if (nothing_to_clear(size, address))
        return 0;
    AutoBlockConf conf = {};
    if (VEXOAutoBlockConfGet(&conf) < 0)
        return -1;
    const AutoBlockMmapParam param = clearing(size, conf, static_cast<int32_t>(::time(nullptr)));
    const int rc = clear_in_file(address, param, OpenOptions{budget.left(), false});
    budget.after(rc);
    return rc < 0 ? -1 : 0;
}

} // namespace vexo

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFailLoginReset(const char *address)
try {
    return reset_failed_login(address);
}
VEXO_BOUNDARY_CATCH(-1)
