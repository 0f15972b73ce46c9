// A name that stands as one component of the fleet's keys (a site, a node):
// 1-64 of letters, digits, '.', '_' and '-', and not "." or "..". The fleet
// apply of the library and the daemon's settings judge names the same.
#ifndef VEXO_CORE_NODE_NAME_H
#define VEXO_CORE_NODE_NAME_H

#include <string_view>

namespace vexo {

inline bool is_node_name(std::string_view text)
{
    if (text.empty() || text.size() > 64 || text == "." || text == "..")
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

} // namespace vexo

#endif
