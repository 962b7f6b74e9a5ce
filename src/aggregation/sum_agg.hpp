// Sum, mean, count and product states.
//
// Every floating-point step is one rounded operation with the operands in the
// order written (x + sum, not sum + x); the build forbids contraction into
// fused multiply-add, so these expressions are the results.
#pragma once

#include <cstdint>

#include "aggregation/agg_common.hpp"

namespace native {

// An exact signed 128-bit sum kept as two 64-bit words, so that states that
// hold one stay 8-byte aligned and compact inside hash-map entries. Addition
// wraps modulo 2^128 (it cannot overflow for any input that fits in memory).
struct WideSum {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;

  static constexpr WideSum of(std::int64_t x) noexcept {
    const auto u = static_cast<std::uint64_t>(x);
    return WideSum{u, static_cast<std::uint64_t>(x < 0 ? ~std::uint64_t{0} : 0)};
  }
  constexpr void add(std::int64_t x) noexcept { add(of(x)); }
  constexpr void add(WideSum other) noexcept {
    const std::uint64_t lo_sum = lo + other.lo;
    hi = hi + other.hi + static_cast<std::uint64_t>(lo_sum < lo);
    lo = lo_sum;
  }
  constexpr __int128 value() const noexcept {
    const unsigned __int128 u = (static_cast<unsigned __int128>(hi) << 64) | lo;
    return static_cast<__int128>(u);
  }
  // The low 64 bits as a two's-complement value: the sum wrapped to 64 bits.
  constexpr std::int64_t wrapped() const noexcept { return static_cast<std::int64_t>(lo); }
  // The exact sum rounded to nearest, ties to even.
  double to_double() const noexcept { return static_cast<double>(value()); }

  friend constexpr bool operator==(const WideSum&, const WideSum&) = default;
};

struct SumAggF64 {
  using In = double;
  using Out = double;
  double sum = 0.0;  // never -0.0

  static SumAggF64 new_state() noexcept { return {}; }
  static SumAggF64 from_first(double x) noexcept { return {is_nan(x) ? 0.0 : x + 0.0}; }
  void update(double x) noexcept {
    if (!is_nan(x)) sum = x + sum;
  }
  void merge(SumAggF64&& other) noexcept { sum = other.sum + sum; }
  double finalize_owned() && noexcept { return sum; }
};

struct SumAggI64 {
  using In = std::int64_t;
  using Out = std::int64_t;
  WideSum sum;

  static SumAggI64 new_state() noexcept { return {}; }
  static SumAggI64 from_first(std::int64_t x) noexcept { return {WideSum::of(x)}; }
  void update(std::int64_t x) noexcept { sum.add(x); }
  void merge(SumAggI64&& other) noexcept { sum.add(other.sum); }
  std::int64_t finalize_owned() && noexcept { return sum.wrapped(); }
};

// The i64 sum as the few-key folds keep it: its result is the exact sum
// wrapped to 64 bits, which is the wrapping sum of the values' 64-bit
// patterns, whatever the order. One word per slot instead of WideSum's two
// with a carry between them (keys over 100 slots, one core: 0.77 ns a row,
// against 1.37 with WideSum).
struct WrappingSumI64 {
  using In = std::int64_t;
  using Out = std::int64_t;
  std::uint64_t sum = 0;

  static WrappingSumI64 new_state() noexcept { return {}; }
  static WrappingSumI64 from_first(std::int64_t x) noexcept {
    return {static_cast<std::uint64_t>(x)};
  }
  void update(std::int64_t x) noexcept { sum += static_cast<std::uint64_t>(x); }
  void merge(WrappingSumI64&& other) noexcept { sum += other.sum; }
  std::int64_t finalize_owned() && noexcept { return static_cast<std::int64_t>(sum); }
};

template <>
struct SlotFoldForm<SumAggI64> {
  using type = WrappingSumI64;
};

struct MeanAggF64 {
  using In = double;
  using Out = double;
  double sum = 0.0;
  std::uint64_t count = 0;

  static MeanAggF64 new_state() noexcept { return {}; }
  static MeanAggF64 from_first(double x) noexcept {
    return is_nan(x) ? MeanAggF64{} : MeanAggF64{0.0 + x, 1};
  }
  void update(double x) noexcept {
    if (!is_nan(x)) {
      sum = x + sum;
      ++count;
    }
  }
  void merge(MeanAggF64&& other) noexcept {
    sum = other.sum + sum;
    count += other.count;
  }
  double finalize_owned() && noexcept {
    return count == 0 ? EMPTY_GROUP_NAN : sum / static_cast<double>(count);
  }
};

struct MeanAggI64 {
  using In = std::int64_t;
  using Out = double;
  WideSum sum;
  std::uint64_t count = 0;

  static MeanAggI64 new_state() noexcept { return {}; }
  static MeanAggI64 from_first(std::int64_t x) noexcept { return {WideSum::of(x), 1}; }
  void update(std::int64_t x) noexcept {
    sum.add(x);
    ++count;
  }
  void merge(MeanAggI64&& other) noexcept {
    sum.add(other.sum);
    count += other.count;
  }
  // The exact sum is rounded to f64 once, never through a wrapped 64-bit value.
  double finalize_owned() && noexcept {
    return count == 0 ? EMPTY_GROUP_NAN : sum.to_double() / static_cast<double>(count);
  }
};

// The i64 mean as the few-key folds keep it: the values' low 32-bit halves
// (unsigned) and high halves (signed) summed apart, whose sums give the
// exact sum as hi * 2^32 + lo, with two independent additions per row
// instead of WideSum's carry from one word into the other (keys over 100
// slots, one core: 1.1 ns a row, against 1.5 with MeanAggI64). Exact while
// a state holds at most MAX_ROWS rows: then lo stays below 2^64 and hi
// within the range of i64. The result goes through MeanAggI64 itself.
struct MeanFoldI64 {
  using In = std::int64_t;
  using Out = double;
  static constexpr std::uint64_t MAX_ROWS = std::uint64_t{1} << 32;
  std::uint64_t lo = 0;
  std::int64_t hi = 0;
  std::uint64_t count = 0;

  static MeanFoldI64 new_state() noexcept { return {}; }
  static MeanFoldI64 from_first(std::int64_t x) noexcept {
    MeanFoldI64 s;
    s.update(x);
    return s;
  }
  void update(std::int64_t x) noexcept {
    lo += static_cast<std::uint64_t>(x) & 0xFFFFFFFFu;
    hi += x >> 32;
    ++count;
  }
  void merge(MeanFoldI64&& other) noexcept {
    lo += other.lo;
    hi += other.hi;
    count += other.count;
  }
  MeanAggI64 exact() const noexcept {
    const __int128 sum = static_cast<__int128>(hi) * (__int128{1} << 32) + lo;
    const auto bits = static_cast<unsigned __int128>(sum);
    return {WideSum{static_cast<std::uint64_t>(bits), static_cast<std::uint64_t>(bits >> 64)},
            count};
  }
  double finalize_owned() && noexcept { return exact().finalize_owned(); }
};

template <>
struct SlotFoldForm<MeanAggI64> {
  using type = MeanFoldI64;
};

// The i64 mean over values within 32 bits (the common case): one plain
// 64-bit sum and the count, 16 bytes and two additions a row (100 spread
// keys, one core: 0.86 ns a row against 0.93-0.94 with MeanFoldI64).
// Exact while a state holds at most MAX_ROWS rows: |sum| stays below
// 2^31 * 2^32 = 2^63. A piece of rows that meets a value beyond 32 bits
// goes on in MeanFoldI64, its states widened. The result goes through
// MeanAggI64 itself.
struct MeanNarrowFoldI64 {
  using In = std::int64_t;
  using Out = double;
  using Wide = MeanFoldI64;
  static constexpr std::uint64_t MAX_ROWS = std::uint64_t{1} << 32;
  std::int64_t sum = 0;
  std::uint64_t count = 0;

  // x in [-2^31, 2^31).
  static constexpr bool takes(std::int64_t x) noexcept {
    return static_cast<std::uint64_t>(x) + (std::uint64_t{1} << 31) < (std::uint64_t{1} << 32);
  }
  static MeanNarrowFoldI64 new_state() noexcept { return {}; }
  static MeanNarrowFoldI64 from_first(std::int64_t x) noexcept { return {x, 1}; }
  void update(std::int64_t x) noexcept {
    sum += x;
    ++count;
  }
  void merge(MeanNarrowFoldI64&& other) noexcept {
    sum += other.sum;
    count += other.count;
  }
  // The same sum as MeanFoldI64 keeps it: sum = hi * 2^32 + lo with lo the
  // low 32 bits. lo then stays below 2^64 with the rows still to come, each
  // state having held at least one row for its first 2^32.
  MeanFoldI64 widened() const noexcept {
    return {static_cast<std::uint64_t>(sum) & 0xFFFFFFFFu, sum >> 32, count};
  }
  MeanAggI64 exact() const noexcept { return {WideSum::of(sum), count}; }
  double finalize_owned() && noexcept { return exact().finalize_owned(); }
};

template <>
struct BoundedSlotFoldForm<MeanAggI64> {
  using type = MeanNarrowFoldI64;
};

struct CountAggF64 {
  using In = double;
  using Out = std::int64_t;
  std::uint64_t count = 0;  // values that are not NaN

  static CountAggF64 new_state() noexcept { return {}; }
  static CountAggF64 from_first(double x) noexcept { return {is_nan(x) ? 0u : 1u}; }
  void update(double x) noexcept { count += is_nan(x) ? 0u : 1u; }
  void merge(CountAggF64&& other) noexcept { count += other.count; }
  std::int64_t finalize_owned() && noexcept { return static_cast<std::int64_t>(count); }
};

struct CountAggI64 {
  using In = std::int64_t;
  using Out = std::int64_t;
  std::uint64_t count = 0;

  static CountAggI64 new_state() noexcept { return {}; }
  static CountAggI64 from_first(std::int64_t) noexcept { return {1}; }
  void update(std::int64_t) noexcept { ++count; }
  void merge(CountAggI64&& other) noexcept { count += other.count; }
  std::int64_t finalize_owned() && noexcept { return static_cast<std::int64_t>(count); }
};

// Folded in one place, in row order, by every engine that serves it: a product
// of f64 values has no merge.
struct ProdAggF64 {
  using In = double;
  using Out = double;
  double product = 1.0;

  static ProdAggF64 new_state() noexcept { return {}; }
  static ProdAggF64 from_first(double x) noexcept { return {is_nan(x) ? 1.0 : x}; }
  void update(double x) noexcept {
    if (!is_nan(x)) product = x * product;
  }
  double finalize_owned() && noexcept { return product; }
};

struct ProdAggI64 {
  using In = std::int64_t;
  using Out = std::int64_t;
  std::int64_t product = 1;

  static ProdAggI64 new_state() noexcept { return {}; }
  static ProdAggI64 from_first(std::int64_t x) noexcept { return {x}; }
  // Low 64 bits of each product: wrapping multiplication, through unsigned.
  static std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
  }
  void update(std::int64_t x) noexcept { product = wrapping_mul(product, x); }
  void merge(ProdAggI64&& other) noexcept { product = wrapping_mul(other.product, product); }
  std::int64_t finalize_owned() && noexcept { return product; }
};

}  // namespace native
