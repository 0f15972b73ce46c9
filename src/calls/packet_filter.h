// The packet filter daemon's state file (${VEXO_ROOT}/var/lib/vexo/nft.state),
// for the daemon that writes it and the tool that shows it: lines key="value"
// (core/key_value.h), replaced whole (written beside it, then renamed). The
// daemon holds an exclusive flock on nft.lock while it runs, so a reader
// tells a running daemon from a stopped or crashed one. Defined in src/db
// (packet_filter_state.cc).
#ifndef VEXO_CALLS_PACKET_FILTER_H
#define VEXO_CALLS_PACKET_FILTER_H

#include <cstdint>
#include <string>

namespace vexo {

struct PacketFilterState {
    std::string table;          // in the inet family
    int generation = -1;        // of the sets in use (deny4_N, deny6_N); -1 none loaded
    int64_t cursor = 0;         // last change log id mirrored
    int64_t lastSync = 0;       // when the sets last matched the lists
    int64_t lastLoad = 0;       // when they were last loaded whole
    int64_t loads = 0;          // whole loads since the daemon started
    int64_t ipv4 = 0, ipv6 = 0; // elements per set
    int64_t nextRecompute = 0;  // the next boundary, 0 none
    std::string lastError;      // empty: none since the last whole load
    int64_t lastErrorTime = 0;
};

// Writes the state file; false (errno set) when it cannot.
bool write_packet_filter_state(const PacketFilterState &s);
// Reads it; false when it is missing or unreadable.
bool read_packet_filter_state(PacketFilterState &s);
// Whether a daemon holds the lock now.
bool packet_filter_running();
// The change log's last id (0 none), read on a connection of its own that
// neither creates nor writes the database; -1 when it cannot be read.
int64_t change_log_last_id();

} // namespace vexo

#endif
