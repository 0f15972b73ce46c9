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

// The addresses a text resolves to; none when the lookup fails or finds none.
// Each text is terminated within its entry, whatever the platform left there.
class Resolved {
public:
    explicit Resolved(const char *text)
    {
        const int n = VEXONetLookupIP(text, found_, kMaxResolved, 0);
        count_ = n <= 0 ? 0 : static_cast<size_t>(std::min(n, kMaxResolved));
        for (size_t i = 0; i < count_; i++)
            found_[i].addr[sizeof found_[i].addr - 1] = '\0';
    }
    Resolved(const Resolved &) = delete;
    Resolved &operator=(const Resolved &) = delete;
    std::span<const ResolvedAddress> addresses() const noexcept { return {found_, count_}; }
    bool empty() const noexcept { return count_ == 0; }
    const ResolvedAddress *begin() const noexcept { return found_; }
    const ResolvedAddress *end() const noexcept { return found_ + count_; }

private:
    ResolvedAddress found_[kMaxResolved] = {};
    size_t count_ = 0;
};

} // namespace vexo

#endif
