// Network texts of any bytes: a text that parses prints back to a text that
// parses to the same range, the range holds its own ends, and the prefix
// has no host bits below it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calls/cidr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vexo::net;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    Network n;
    if (parse_cidr(text, &n) != CidrError::None)
        return 0;
    if (!(n.first <= n.last) || !contains(n, n.first) || !contains(n, n.last))
        abort();
    Network again;
    if (parse_cidr(format_network(n), &again) != CidrError::None || again.first != n.first || again.last != n.last ||
        again.prefix != n.prefix)
        abort();
    Network same = network_of(n.first, n.prefix);
    if (same.first != n.first || same.last != n.last)
        abort();
    return 0;
}
