#include "aggregation/median_agg.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace native {
namespace {

// Maps an f64 to an i64 whose signed order is IEEE 754 totalOrder: negative
// values have every bit but the sign flipped, so -0.0 sorts just below +0.0.
inline std::int64_t total_order_key(double x) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct TotalOrderLess {
  bool operator()(double a, double b) const noexcept {
    return total_order_key(a) < total_order_key(b);
  }
};

// Places the element of sorted index n / 2 at that index (n > 0) and returns
// it together with, for an even n, the element of sorted index n / 2 - 1.
template <class T, class Less>
std::pair<T, T> middle_pair(T* values, std::size_t n, Less less) {
  const std::size_t k = n / 2;
  if (n == 2) {
    return less(values[1], values[0]) ? std::pair{values[1], values[0]}
                                       : std::pair{values[0], values[1]};
  }
  std::nth_element(values, values + k, values + n, less);
  const T hi = values[k];
  const T lo = (n % 2 == 0) ? *std::max_element(values, values + k, less) : hi;
  return {lo, hi};
}

// Moving the right-hand values in when the left holds none keeps a heap
// buffer instead of copying it; the order of kept values never shows in a
// median, and the state is the same multiset either way.
template <class State>
void append_values(State& left, State&& other) {
  State consumed(std::move(other));
  if (left.kept_values.empty()) {
    left.kept_values = std::move(consumed.kept_values);
  } else {
    left.kept_values.insert(left.kept_values.end(), consumed.kept_values.begin(),
                            consumed.kept_values.end());
  }
}

}  // namespace

void MedianAggF64::merge(MedianAggF64&& other) { append_values(*this, std::move(other)); }

void MedianAggI64::merge(MedianAggI64&& other) { append_values(*this, std::move(other)); }

double MedianAggF64::finalize_owned() && {
  // The state's buffer is taken over and freed on return.
  auto values = std::move(kept_values);
  return median_of_values(values.data(), values.size());
}

double MedianAggI64::finalize_owned() && {
  auto values = std::move(kept_values);
  return median_of_values(values.data(), values.size());
}

double median_of_values(double* values, std::size_t n) {
  if (n == 0) return EMPTY_GROUP_NAN;
  if (n == 1) return values[0];
  const auto [lo, hi] = middle_pair(values, n, TotalOrderLess{});
  if (n % 2 == 1) return hi;
  const double sum = lo + hi;
  // Two finite middle values whose sum overflows: halve each first, so the
  // median of 1.7e308 and 1.7e308 is 1.7e308 rather than +inf. Every other
  // pair takes (lo + hi) * 0.5 unchanged.
  if (std::isinf(sum) && std::isfinite(lo) && std::isfinite(hi)) [[unlikely]] {
    return (lo * 0.5) + (hi * 0.5);
  }
  return sum * 0.5;
}

double median_of_values(std::int64_t* values, std::size_t n) {
  if (n == 0) return EMPTY_GROUP_NAN;
  if (n == 1) return static_cast<double>(values[0]);
  const auto [lo, hi] = middle_pair(values, n, std::less<std::int64_t>{});
  if (n % 2 == 1) return static_cast<double>(hi);
  return (static_cast<double>(hi) + static_cast<double>(lo)) * 0.5;
}

}  // namespace native
