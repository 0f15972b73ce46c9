// Time arithmetic is done on 64-bit numbers and cut back to the 32-bit times
// the records and the database hold: a hostile setting or record time must
// not overflow into the past.
#ifndef VEXO_CORE_TIME_MATH_H
#define VEXO_CORE_TIME_MATH_H

#include <algorithm>
#include <cstdint>

namespace vexo {

inline constexpr int64_t kSecondsPerDay = 86400;

// value held to the range of a 32-bit time.
constexpr int32_t clamp_to_int32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

} // namespace vexo

#endif
