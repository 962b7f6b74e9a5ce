// The nine aggregations and the result type each gives per value type.
#pragma once

#include <cstdint>
#include <type_traits>

namespace native {

enum class Agg { Sum, Mean, Count, Prod, Min, Max, Var, Std, Median };

// i64 for count of either value type and for sum, prod, min and max of i64
// values; f64 for every other aggregation.
template <Agg A, class V>
using ResultType = std::conditional_t<
    A == Agg::Count ||
        (std::is_same_v<V, std::int64_t> && (A == Agg::Sum || A == Agg::Prod || A == Agg::Min ||
                                             A == Agg::Max)),
    std::int64_t, double>;

// Sum, mean, count, prod, min and max refuse inputs below this many rows.
inline constexpr std::uint64_t FALLBACK_THRESHOLD = 100000;

constexpr bool has_size_floor(Agg a) {
  return a != Agg::Var && a != Agg::Std && a != Agg::Median;
}

}  // namespace native
