// The error slot. It is per thread: a single-threaded caller sees one slot for
// its process, and threads of one daemon cannot overwrite each other's reason.
#include <cstdio>

#include "platform/vexocore.h"

namespace {
struct ErrorSlot {
    int code = 0;
    char file[128] = "";
    int line = 0;
};
thread_local ErrorSlot slot;
} // namespace

extern "C" {

void VLIBCErrSetEx(int code, const char *file, int line)
{
    slot.code = code;
    std::snprintf(slot.file, sizeof slot.file, "%s", file != nullptr ? file : "");
    slot.line = line;
}

int VLIBCErrGet(void) { return slot.code; }

const char *VLIBCErrorGetFile(void) { return slot.file; }

int VLIBCErrorGetLine(void) { return slot.line; }
}
