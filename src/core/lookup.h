// The name lookup of every operation that takes an address text. A name
// that resolves to more addresses than kMaxResolved is handled through its
// first kMaxResolved addresses.
#ifndef VEXO_CORE_LOOKUP_H
#define VEXO_CORE_LOOKUP_H

#include <algorithm>
#include <cstddef>
#include <span>

#include "platform/vexocore.h"

namespace vexo {

inline constexpr int kMaxResolved = 20;

// The addresses text resolves to, filled into buffer; empty when the lookup
// fails or finds none.
inline std::span<const ResolvedAddress> resolve_address(const char *text,
                                                        std::span<ResolvedAddress, kMaxResolved> buffer)
{
    const int n = VEXONetLookupIP(text, buffer.data(), kMaxResolved, 0);
    return buffer.first(n <= 0 ? 0 : static_cast<size_t>(std::min(n, kMaxResolved)));
}

} // namespace vexo

#endif
