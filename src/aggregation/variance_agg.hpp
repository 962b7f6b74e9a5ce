// The streaming (Welford) variance state behind var and std.
//
// One state type per finalizer: StdAggF64T<VarFinalize> returns the sample
// variance, StdAggF64T<StdFinalize> its square root; update and merge are
// shared. Operand orders are part of the results (see each step).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aggregation/agg_common.hpp"

namespace native {

// The sample variance (divisor count - 1) of a finished state. Fewer than two
// values give NaN. A negative quotient from rounding is clamped to +0.0. An
// m2 of -inf only arises when the squared deviations overflowed (for example
// 1e308 and -1e308 in one pass: the mean overshoots to -inf and the product
// of two opposite infinities is -inf); the true variance is then beyond the
// f64 range, so the result is +inf, as the pairwise combination of the same
// values gives.
inline double sample_variance(std::uint64_t count, double m2) noexcept {
  if (count < 2) return EMPTY_GROUP_NAN;
  if (m2 == -std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::infinity();
  const double v = m2 / static_cast<double>(count - 1);
  return v < 0.0 ? 0.0 : v;
}

struct VarFinalize {
  static double apply(std::uint64_t count, double m2) noexcept { return sample_variance(count, m2); }
};

struct StdFinalize {
  static double apply(std::uint64_t count, double m2) noexcept {
    const double v = sample_variance(count, m2);
    return is_nan(v) ? v : std::sqrt(v);
  }
};

template <class Finalize>
struct StdAggF64T {
  // i64 value columns are converted to f64 by the engine before update.
  using In = double;
  using Out = double;
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;

  static StdAggF64T new_state() noexcept { return {}; }

  // The Welford step from the empty state, written out.
  static StdAggF64T from_first(double x) noexcept {
    if (is_nan(x)) return {};
    const double first_mean = x + 0.0;
    return {1, first_mean, ((x - first_mean) * x) + 0.0};
  }

  // The Welford step of value x into (mean, m2), n being the count with x.
  static void step(double n, double x, double& mean, double& m2) noexcept {
    const double d = x - mean;
    const double new_mean = (d / n) + mean;
    m2 = ((x - new_mean) * d) + m2;
    mean = new_mean;
  }

  void update(double x) noexcept {
    if (is_nan(x)) return;
    ++count;
    step(static_cast<double>(count), x, mean, m2);
  }

  // Chan's pairwise combination; `other` holds the rows after this state's.
  void merge(StdAggF64T&& other) noexcept {
    if (other.count == 0) return;
    if (count == 0) {
      *this = other;
      return;
    }
    const std::uint64_t total = count + other.count;
    const double fa = static_cast<double>(count);
    const double fb = static_cast<double>(other.count);
    const double fn = static_cast<double>(total);
    const double delta = other.mean - mean;
    mean = ((fb / fn) * delta) + mean;
    m2 = (((delta * delta) * ((fa * fb) / fn)) + other.m2) + m2;
    count = total;
  }

  double finalize_owned() && noexcept { return Finalize::apply(count, m2); }
};

using StdAggF64 = StdAggF64T<StdFinalize>;
using VarAggF64 = StdAggF64T<VarFinalize>;

// The Welford state as the row loops over arrays of states keep it (the
// few-key folds): the count as an f64, which every update converts to f64
// anyway. Counts stay below 2^53 (rows that fit in memory), where an f64
// holds every integer exactly, so count + 1.0 is the exact count and each
// update takes StdAggF64T's own step with the same f64 count, bit for bit,
// without converting a 64-bit count on every row (about a seventh of a
// row's time on one core). Merges and the result go through StdAggF64T
// itself.
// One packed SSE2 division costs what one scalar division does, and the
// divisions bound these folds (one a row). Updating two rows of one table
// side by side (two distinct slots, their count and mean moved as one pair)
// made the fold of a chunk slower, not faster (keys 1..100 over 10^6 rows:
// var of f64 0.275 -> 0.30 ms, of i64 0.257 -> 0.32): the moves into and
// out of the pairs cost more than the divisions saved. update_pair instead
// steps two states of two tables (two chunks folded side by side), each
// lane's three fields loaded into and stored from its half of a register,
// so no shuffle and no test of distinct slots.
template <class Finalize>
struct WelfordFoldF64T {
  using In = double;
  using Out = double;
  double count = 0.0;
  double mean = 0.0;
  double m2 = 0.0;

  static WelfordFoldF64T new_state() noexcept { return {}; }
  static WelfordFoldF64T of(const StdAggF64T<Finalize>& s) noexcept {
    return {static_cast<double>(s.count), s.mean, s.m2};
  }
  StdAggF64T<Finalize> exact() const noexcept {
    return {static_cast<std::uint64_t>(count), mean, m2};
  }

  void update(double x) noexcept {
    if (is_nan(x)) return;
    count = count + 1.0;
    StdAggF64T<Finalize>::step(count, x, mean, m2);
  }
  // a.update(xa) and b.update(xb), a and b distinct states, as one packed
  // step: the same operations in the same order lane by lane, so the same
  // bits. A NaN in either lane takes the states one by one; values that
  // cannot be NaN (converted integers) skip the test.
  template <bool MayBeNaN = true>
  static void update_pair(WelfordFoldF64T& a, WelfordFoldF64T& b, double xa,
                          double xb) noexcept {
#if defined(__SSE2__)
    const __m128d x = _mm_unpacklo_pd(_mm_set_sd(xa), _mm_set_sd(xb));
    if constexpr (MayBeNaN) {
      if (_mm_movemask_pd(_mm_cmpunord_pd(x, x)) != 0) [[unlikely]] {
        a.update(xa);
        b.update(xb);
        return;
      }
    }
    update_pair_packed(a, b, x);
#else
    a.update(xa);
    b.update(xb);
#endif
  }
#if defined(__SSE2__)
  // The packed step of update_pair, from two values already side by side
  // in x (a's low, b's high), neither NaN.
  static void update_pair_packed(WelfordFoldF64T& a, WelfordFoldF64T& b, __m128d x) noexcept {
    const __m128d count = _mm_add_pd(_mm_loadh_pd(_mm_load_sd(&a.count), &b.count),
                                     _mm_set1_pd(1.0));
    const __m128d mean = _mm_loadh_pd(_mm_load_sd(&a.mean), &b.mean);
    const __m128d m2 = _mm_loadh_pd(_mm_load_sd(&a.m2), &b.m2);
    const __m128d d = _mm_sub_pd(x, mean);
    const __m128d new_mean = _mm_add_pd(_mm_div_pd(d, count), mean);
    const __m128d new_m2 = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(x, new_mean), d), m2);
    _mm_store_sd(&a.count, count);
    _mm_storeh_pd(&b.count, count);
    _mm_store_sd(&a.mean, new_mean);
    _mm_storeh_pd(&b.mean, new_mean);
    _mm_store_sd(&a.m2, new_m2);
    _mm_storeh_pd(&b.m2, new_m2);
  }
#endif
  void merge(WelfordFoldF64T&& other) noexcept {
    StdAggF64T<Finalize> s = exact();
    s.merge(other.exact());
    *this = of(s);
  }
  double finalize_owned() && noexcept { return exact().finalize_owned(); }
};

template <class Finalize>
struct SlotFoldForm<StdAggF64T<Finalize>> {
  using type = WelfordFoldF64T<Finalize>;
};

}  // namespace native
