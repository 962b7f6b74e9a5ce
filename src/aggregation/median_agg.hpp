// Median states: every kept value of the group, the median picked at the end.
//
// merge and finalize_owned are out of line (median_agg.cpp); update and the
// first-value construction are inline, they sit in the row loops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aggregation/agg_common.hpp"
#include "platform/small_vector.hpp"

namespace native {

// Groups of up to this many values fold without heap storage.
inline constexpr std::size_t MEDIAN_INLINE_CAPACITY = 4;

// Allocation failure while a state grows throws std::bad_alloc (or
// std::length_error), which unwinds through the engine to the caller.
struct MedianAggF64 {
  using In = double;
  using Out = double;
  platform::SmallVector<double, MEDIAN_INLINE_CAPACITY> kept_values;  // non-NaN values

  static MedianAggF64 new_state() noexcept { return {}; }
  static MedianAggF64 from_first(double x) {
    MedianAggF64 s;
    if (!is_nan(x)) s.kept_values.push_back(x);
    return s;
  }
  void update(double x) {
    if (!is_nan(x)) kept_values.push_back(x);
  }
  // Appends the values of `other` (later rows) after this state's own.
  void merge(MedianAggF64&& other);
  // The element at n / 2 in IEEE totalOrder (-0.0 before +0.0), or for an
  // even count (lo + hi) * 0.5 of the two middle elements; NaN when empty.
  double finalize_owned() &&;
  // The same value, the selection's passes spread over the caller's pool.
  double finalize_owned_parallel() &&;
};

struct MedianAggI64 {
  using In = std::int64_t;
  using Out = double;
  platform::SmallVector<std::int64_t, MEDIAN_INLINE_CAPACITY> kept_values;

  static MedianAggI64 new_state() noexcept { return {}; }
  static MedianAggI64 from_first(std::int64_t x) {
    MedianAggI64 s;
    s.kept_values.push_back(x);
    return s;
  }
  void update(std::int64_t x) { kept_values.push_back(x); }
  void merge(MedianAggI64&& other);
  // As for f64, in signed order; for an even count both middle values are
  // converted to f64 before they are added, so no integer sum is formed.
  double finalize_owned() &&;
  double finalize_owned_parallel() &&;
};

// The median of values[0, n) as the states' finalize_owned gives it (no NaN
// among f64 values; NaN for n = 0). May reorder the values. Up to a few
// thousand values it selects by comparison; beyond, by digits of the values'
// order, which finds the same two middle elements.
double median_of_values(double* values, std::size_t n);
double median_of_values(std::int64_t* values, std::size_t n);
// The same value, a large list's passes spread over the caller's pool: for
// a call whose keys are fewer than its threads.
double median_of_values_parallel(double* values, std::size_t n);
double median_of_values_parallel(std::int64_t* values, std::size_t n);

}  // namespace native
