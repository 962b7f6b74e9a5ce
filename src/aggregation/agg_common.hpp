// Small helpers shared by the accumulator states.
#pragma once

#include <bit>
#include <cstdint>

namespace native {

// The NaN a state returns when its group has no value to give: the positive
// quiet NaN, whatever NaNs the input held.
inline constexpr double EMPTY_GROUP_NAN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// True for every NaN, whatever its sign and payload: a NaN is the one value
// that does not compare equal to itself.
constexpr bool is_nan(double x) noexcept { return x != x; }

}  // namespace native
