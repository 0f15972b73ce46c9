// The daemon's own state file, ${VEXO_ROOT}/var/lib/vexo/nft.state: the
// change log cursor and what --status and "vexoautoblock status" show. One
// JSON document, replaced whole (written beside it, then renamed). The
// daemon holds an exclusive flock on nft.lock while it runs, so a reader
// tells a running daemon from a stopped or crashed one.
#ifndef VEXO_NFT_STATUS_H
#define VEXO_NFT_STATUS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vexonft {

struct Status {
    std::string table;
    int generation = -1;       // of the sets in use; -1 none loaded
    int64_t cursor = 0;        // last change log id mirrored
    int64_t lastSync = 0;      // when the sets last matched the lists
    int64_t lastLoad = 0;      // when they were last loaded whole
    int64_t loads = 0;         // whole loads since the daemon started
    int64_t ipv4 = 0, ipv6 = 0; // elements per set
    int64_t nextRecompute = 0; // the next boundary, 0 none
    std::string lastError;
    int64_t lastErrorTime = 0;
    nlohmann::json to_json() const;
};

// Writes the state file; false when it cannot.
bool write_status(const Status &s);
// Reads it; false when it is missing or unreadable.
bool read_status(Status *s);
// Whether a daemon holds the lock now.
bool daemon_running();

} // namespace vexonft

#endif
