// Clearing an address's failed attempts from the attempt file. No privilege
// test: the file's mode 0666 lets every process clear records in it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <span>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "addr/present_form.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/paths.h"
#include "vexoautoblock.h"

namespace {

constexpr int kMaxResolved = 20;

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFailLoginReset(const char *address)
try {
    if (address == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    ResolvedAddress resolved[kMaxResolved] = {};
    const int count = VEXONetLookupIP(address, resolved, kMaxResolved, 0);
    if (count <= 0)
        return -1;

    struct stat st;
    if (::stat(VEXO_ATTEMPT_PATH, &st) != 0) {
        if (errno == ENOENT)
            return 0;
        VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
        VEXO_SET_ERROR(ERR_STAT_FAILED);
        return -1;
    }
    if (st.st_size == 0)
        return 0;

    AutoBlockConf conf = {};
    if (VEXOAutoBlockConfGet(&conf) < 0)
        return -1;

    AutoBlockMmapParam param = {};
    param.prot = PROT_READ | PROT_WRITE;
    param.mapFlags = MAP_SHARED;
    param.action = AUTOBLOCK_MMAP_CLEAR_IP;
    param.lockOperation = LOCK_EX | LOCK_NB;
    param.openFlags = O_RDWR | O_NOFOLLOW;
    param.fileSize = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    param.startOffset = 0;
    // Minutes to seconds on unsigned numbers: a huge setting wraps instead of
    // overflowing, like every other time sum of the walk.
    param.windowSeconds = static_cast<int32_t>(static_cast<uint32_t>(conf.attemptMinutes) * 60U);
    param.path = VEXO_ATTEMPT_PATH;
    param.callback = nullptr;
    param.now = static_cast<int32_t>(::time(nullptr));

    // One walk, and so one hold of the lock, per resolved address: other
    // processes may use the file in between. A failed walk leaves its reason
    // in the error slot and the next address is still cleared. Records hold
    // present forms, so that is what is cleared.
    const auto walked = static_cast<size_t>(std::min(count, kMaxResolved));
    for (const ResolvedAddress &r : std::span(resolved, walked)) {
        const vexo::PresentForm present(r.addr);
        const char *texts[1] = {present.ok ? present.form : r.addr};
        AutoBlockIMmapProcess(&param, -1, texts);
    }
    return 0;
}
VEXO_BOUNDARY_CATCH(-1)
