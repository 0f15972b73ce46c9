// The record walker over arbitrary record-file contents and parameters. The
// walker must visit only whole live records that lie inside the file, in file
// order, from the start offset on, and must never map beyond the file (a
// fileSize larger than the file would otherwise fault).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

#include "core/paths.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace {

struct Visits {
    std::vector<AutoBlockEntry> seen;
    int stopAfter;
};

int record(int, AutoBlockEntry *e, void *arg)
{
    auto *v = static_cast<Visits *>(arg);
    v->seen.push_back(*e);
    if (v->stopAfter > 0 && static_cast<int>(v->seen.size()) == v->stopAfter)
        return AUTOBLOCK_MMAP_CB_STOP;
    return static_cast<int>(v->seen.size() % 3); // continue, stop-less match and other values mixed
}

uint32_t take(const uint8_t *&data, size_t &size)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && size > 0; i++, size--)
        v = v << 8 | *data++;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string file = std::string(VEXO_ROOT_DIR) + "/tmp/fuzz_records";
    static bool ready = [] {
        mkdir(VEXO_ROOT_DIR, 0755);
        mkdir(VEXO_ROOT_DIR "/tmp", 01777);
        return true;
    }();
    (void)ready;
    if (size > 64 * 1024 + 16)
        return 0;
    const uint32_t selector = take(data, size);
    const int32_t start = static_cast<int32_t>(take(data, size) % 8192);
    const int32_t now = static_cast<int32_t>(take(data, size));
    const int32_t window = static_cast<int32_t>(take(data, size) % 4 == 0 ? 0 : take(data, size));
    const int32_t extra = static_cast<int32_t>(selector >> 8 & 0xff) - 64; // fileSize beside the real size

    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);

    const int32_t fileSize = static_cast<int32_t>(size) + extra;
    Visits visits{{}, static_cast<int>(selector >> 16 & 7)};
    AutoBlockMmapParam p{};
    p.prot = 1;
    p.mapFlags = 1;
    p.action = AUTOBLOCK_MMAP_CALLBACK;
    p.lockOperation = 5;
    p.openFlags = O_RDONLY;
    p.fileSize = fileSize;
    p.startOffset = start;
    p.now = now;
    p.windowSeconds = window;
    p.path = file.c_str();
    p.callback = record;
    int rc = AutoBlockIMmapProcess(&p, -1, &visits);
    if (fileSize <= 0) {
        if (rc != -1 || VLIBCErrGet() != ERR_BAD_PARAMETERS || !visits.seen.empty())
            abort();
        return 0;
    }
    if (rc != 0 && rc != 1)
        abort();

    // Every visit matches, in order, a whole live record inside both the file
    // and fileSize whose end offset is at least the start offset.
    const size_t limit = std::min<size_t>(size, static_cast<size_t>(fileSize)) / sizeof(AutoBlockEntry);
    size_t next = 0;
    for (const AutoBlockEntry &v : visits.seen) {
        bool found = false;
        for (; next < limit && !found; next++) {
            AutoBlockEntry e;
            std::memcpy(&e, data + next * sizeof e, sizeof e);
            if ((next + 1) * sizeof e < static_cast<size_t>(start))
                continue;
            found = std::memcmp(&e, &v, sizeof e) == 0;
        }
        if (!found || v.time == 0 || v.ip[0] == '\0')
            abort();
        if (window != 0 && static_cast<uint32_t>(v.time) + static_cast<uint32_t>(window) <= static_cast<uint32_t>(now))
            abort();
    }
    return 0;
}
