// The bound of one name lookup: a name that resolves to more addresses than
// this is handled through its first kMaxResolved addresses.
#ifndef VEXO_CORE_LOOKUP_H
#define VEXO_CORE_LOOKUP_H

namespace vexo {

inline constexpr int kMaxResolved = 20;

} // namespace vexo

#endif
