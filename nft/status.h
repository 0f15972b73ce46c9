// The daemon's --status document: its state file (calls/packet_filter.h) as
// JSON, with whether a daemon runs now and whether the sets are current.
#ifndef VEXO_NFT_STATUS_H
#define VEXO_NFT_STATUS_H

#include <nlohmann/json.hpp>

#include "calls/packet_filter.h"

namespace vexonft {

using Status = vexo::PacketFilterState;

// current: the daemon runs and has mirrored the change log's last row.
nlohmann::json status_json(const Status &s, bool running, bool current);

} // namespace vexonft

#endif
