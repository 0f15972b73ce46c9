// The packet filter daemon's settings file: lines key="value" (quotes
// optional), '#' comments, as the fleet daemon's. Every key is optional.
#ifndef VEXO_NFT_SETTINGS_H
#define VEXO_NFT_SETTINGS_H

#include <string>
#include <string_view>
#include <vector>

namespace vexonft {

// Ports of one protocol that deny entries close ("tcp:22,445").
struct PortGroup {
    std::string protocol;           // "tcp" or "udp"
    std::vector<std::string> ports; // "22", "6000-6010"
};

struct Settings {
    std::string table = "vexoautoblock"; // in the inet family
    int priority = -10;                  // before the usual filter chains (0)
    bool reject = false;                 // drop when false
    std::vector<PortGroup> ports;        // empty: every port, every protocol
    bool keepOnStop = false;             // a clean stop leaves the table
};

// Parses and checks the settings text. Empty on success, else the message,
// which names the offending key.
std::string parse_settings(std::string_view text, Settings &out);

} // namespace vexonft

#endif
