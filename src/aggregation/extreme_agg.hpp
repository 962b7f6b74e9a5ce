// Minimum and maximum states.
//
// f64 comparisons are strict and ordered: a value that compares equal to the
// current extreme never replaces it, so of +0.0 and -0.0 the one met first
// stays, and merging later rows into earlier ones keeps the earlier value on a
// tie. That makes any split of the rows give the state of one pass.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "aggregation/agg_common.hpp"
#include "platform/fatal.hpp"

namespace native {

struct MaxAggF64 {
  using In = double;
  using Out = double;
  double value = -std::numeric_limits<double>::infinity();
  bool seen = false;  // tells an only value -inf apart from no value at all

  static MaxAggF64 new_state() noexcept { return {}; }
  static MaxAggF64 from_first(double x) noexcept {
    return is_nan(x) ? MaxAggF64{} : MaxAggF64{x, true};
  }
  // The replacement written as a select, which the compiler turns into one
  // maximum instruction (x > value ? x : value, as the instruction takes
  // it) instead of a branch on every value.
  void update(double x) noexcept {
    if (!is_nan(x)) {
      seen = true;
      value = x > value ? x : value;
    }
  }
  void merge(MaxAggF64&& other) noexcept {
    if (other.seen) {
      seen = true;
      if (other.value > value) value = other.value;
    }
  }
  double finalize_owned() && noexcept { return seen ? value : EMPTY_GROUP_NAN; }
};

struct MinAggF64 {
  using In = double;
  using Out = double;
  double value = std::numeric_limits<double>::infinity();
  bool seen = false;

  static MinAggF64 new_state() noexcept { return {}; }
  static MinAggF64 from_first(double x) noexcept {
    return is_nan(x) ? MinAggF64{} : MinAggF64{x, true};
  }
  // A select, one minimum instruction (see MaxAggF64::update).
  void update(double x) noexcept {
    if (!is_nan(x)) {
      seen = true;
      value = x < value ? x : value;
    }
  }
  void merge(MinAggF64&& other) noexcept {
    if (other.seen) {
      seen = true;
      if (other.value < value) value = other.value;
    }
  }
  double finalize_owned() && noexcept { return seen ? value : EMPTY_GROUP_NAN; }
};

// The i64 states have no sentinel: both extremes of i64 are ordinary values.
struct MaxAggI64 {
  using In = std::int64_t;
  using Out = std::int64_t;
  std::optional<std::int64_t> value;

  static MaxAggI64 new_state() noexcept { return {}; }
  static MaxAggI64 from_first(std::int64_t x) noexcept { return {x}; }
  void update(std::int64_t x) noexcept {
    if (!value || x > *value) value = x;
  }
  void merge(MaxAggI64&& other) noexcept {
    if (other.value && (!value || *other.value > *value)) value = other.value;
  }
  // Every state an engine finalizes was created from a row of its group.
  std::int64_t finalize_owned() && noexcept {
    if (!value) [[unlikely]] platform::fatal("MaxAggI64 finalized without values");
    return *value;
  }
};

struct MinAggI64 {
  using In = std::int64_t;
  using Out = std::int64_t;
  std::optional<std::int64_t> value;

  static MinAggI64 new_state() noexcept { return {}; }
  static MinAggI64 from_first(std::int64_t x) noexcept { return {x}; }
  void update(std::int64_t x) noexcept {
    if (!value || x < *value) value = x;
  }
  void merge(MinAggI64&& other) noexcept {
    if (other.value && (!value || *other.value < *value)) value = other.value;
  }
  std::int64_t finalize_owned() && noexcept {
    if (!value) [[unlikely]] platform::fatal("MinAggI64 finalized without values");
    return *value;
  }
};

// The i64 extremes as the few-key folds keep them: the plain value, from
// the far end of the range. The folds finalize only slots that a row met,
// and i64 has no value to skip, so such a slot's value is its rows'
// extreme, the same as MinAggI64's or MaxAggI64's; a slot no row met holds
// the far end, which every merge passes over as it passes over an empty
// state. One word per slot and one test per row, against the optional's
// two words and two tests.
//
// The test is a branch, or with Select a select stored on every row. A
// slot's extreme changes about ln(m) times in its first m rows: over
// hundreds of rows a slot the branch is almost always foreseen and the
// state rarely stored (100 spread keys over 10^7 rows, min of i64: 0.74 ms,
// 0.85 as a select), while over a few dozen it misses on every few rows
// (10^4 spread keys over 10^7 rows, 66 rows a slot in each piece of an
// exact fold: 2.27 ms, 1.86 as a select).
template <bool IsMin, bool Select = false>
struct ExtremeFoldI64 {
  using In = std::int64_t;
  using Out = std::int64_t;
  std::int64_t value = IsMin ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();

  static ExtremeFoldI64 new_state() noexcept { return {}; }
  static ExtremeFoldI64 from_first(std::int64_t x) noexcept { return {x}; }
  void update(std::int64_t x) noexcept {
    const bool replaces = IsMin ? x < value : x > value;
    if constexpr (Select) {
      value = replaces ? x : value;
    } else if (replaces) {
      value = x;
    }
  }
  void merge(ExtremeFoldI64&& other) noexcept { update(other.value); }
  std::int64_t finalize_owned() && noexcept { return value; }
};

// The f64 extremes as the few-key folds keep them: the value alone, one
// word per slot where MinAggF64 and MaxAggF64 hold two and store both on
// every row. A NaN value stands for no value yet (a row's NaN is skipped
// before it gets there), and a NaN held gives way to any value, so the
// first value that is not NaN replaces it; from there the held value stays
// on ties, as in the states, so the first of equal values stays. A slot of
// NaN values alone, or none, finalizes as the empty group's NaN.
template <bool IsMin>
struct ExtremeFoldF64 {
  using In = double;
  using Out = double;
  double value = EMPTY_GROUP_NAN;

  static ExtremeFoldF64 new_state() noexcept { return {}; }
  static ExtremeFoldF64 from_first(double x) noexcept { return {x}; }
  void update(double x) noexcept {
    if (!is_nan(x)) {
      value = (IsMin ? value <= x : value >= x) ? value : x;
    }
  }
  void merge(ExtremeFoldF64&& other) noexcept { update(other.value); }
  double finalize_owned() && noexcept { return is_nan(value) ? EMPTY_GROUP_NAN : value; }
};

template <>
struct SlotFoldForm<MinAggF64> {
  using type = ExtremeFoldF64<true>;
};
template <>
struct SlotFoldForm<MaxAggF64> {
  using type = ExtremeFoldF64<false>;
};
template <>
struct SlotFoldForm<MinAggI64> {
  using type = ExtremeFoldI64<true>;
};
template <>
struct SlotFoldForm<MaxAggI64> {
  using type = ExtremeFoldI64<false>;
};
template <>
struct SparseSlotFoldForm<MinAggI64> {
  using type = ExtremeFoldI64<true, true>;
};
template <>
struct SparseSlotFoldForm<MaxAggI64> {
  using type = ExtremeFoldI64<false, true>;
};

}  // namespace native
