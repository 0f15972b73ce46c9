/*
 * Ends a count by network: clears the network's records from the attempt file, then adds one block
 * for the whole network. The clearing is a callback walk through AutoBlockIMmapProcess, which
 * holds the lock and writes changed records back. A network covering loopback, or an address that
 * fails conversion, falls back to resetting and blocking the address alone. On both paths a failed
 * clear is logged and ends the call before a block is added.
 */
#include "attempt/network_block.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "core/error.h"
#include "core/paths.h"
#include "list/block.h"

namespace vexo {

namespace {

// Clears, in place, every live record of the network: like the reset of an
// address, one walk under the exclusive lock.
int clear_network(const net::NetworkMatch &match)
{
    struct stat st;
    if (::stat(VEXO_ATTEMPT_PATH, &st) != 0)
        return errno == ENOENT ? 0 : (VEXO_SET_ERROR(ERR_STAT_FAILED), -1);
    // The walker rejects a fileSize of 0 as a bad parameter, so an empty file counts as cleared
    // here.
    if (st.st_size == 0)
        return 0;
    AutoBlockMmapParam param = {};
    // Needed together with O_RDWR below: without either, the walker does not write the zeroed
    // records back.
    param.prot = PROT_READ | PROT_WRITE;
    param.mapFlags = MAP_SHARED;
    param.action = AUTOBLOCK_MMAP_CALLBACK;
    param.lockOperation = LOCK_EX | LOCK_NB;
    param.openFlags = O_RDWR | O_NOFOLLOW;
    param.fileSize = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    param.now = static_cast<int32_t>(std::time(nullptr));
    param.windowSeconds = 0; // every live record, stale ones too
    param.path = VEXO_ATTEMPT_PATH;
    param.callback = [](int, AutoBlockEntry *e, void *arg) {
        if (static_cast<const net::NetworkMatch *>(arg)->matches(*e)) {
            e->time = 0;
            std::memset(e->ip, 0, sizeof e->ip);
        }
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    };
    return AutoBlockIMmapProcess(&param, -1, const_cast<net::NetworkMatch *>(&match)) < 0 ? -1 : 0;
}

} // namespace

void block_counted_network(const net::NetworkMatch &match, const char *address, const char *service)
{
    char present[46] = {};
    // The loopback test short-circuits the conversion, so present may still be empty inside this
    // branch, which uses address instead.
    if (net::covers_loopback(match.network()) ||
        VEXOAutoBlockIPToPresentFormat(address, present, sizeof present) < 0) {
        if (VEXOAutoBlockFailLoginReset(address) < 0) {
            VEXO_LOG("%s:%d VEXOAutoBlockResetByIP() failed!! szIP=[%s], vexoerr=[0x%04X]", address, VLIBCErrGet());
            return;
        }
        if (VEXOAutoBlockIPAddWithService(address, service) < 0)
            VEXO_LOG("%s:%d VEXOAutoBlockIPAdd() failed!! szIP=[%s], vexoerr=[0x%04X]", address, VLIBCErrGet());
        return;
    }
    const std::string text = net::format_network(match.network());
    if (clear_network(match) < 0) {
        VEXO_LOG("%s:%d VEXOAutoBlockResetByIP() failed!! szIP=[%s], vexoerr=[0x%04X]", text.c_str(), VLIBCErrGet());
        return;
    }
    if (block_network(match.network(), present, service) < 0)
        VEXO_LOG("%s:%d VEXOAutoBlockIPAdd() failed!! szIP=[%s], vexoerr=[0x%04X]", text.c_str(), VLIBCErrGet());
}

} // namespace vexo
