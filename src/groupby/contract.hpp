// What every single-key engine shares: the two input error texts, the row
// limit of 32-bit row ids, the length and row-limit checks, and the result
// record with first rows that first-seen paths carry until their reorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "aggregation/median_agg.hpp"
#include "groupby/api.hpp"

namespace native::groupby {

// The most rows a path with 32-bit row ids accepts; its largest row index,
// 4294967294, fits in a u32.
inline constexpr std::uint64_t IDX32_MAX_ROWS = 4294967295ULL;

inline constexpr std::string_view LENGTH_MISMATCH_ERROR = "keys and values must have same length";
inline constexpr std::string_view IDX32_LIMIT_ERROR = "idx32 kernel requires n_rows <= u32::MAX";

// Row-id "width" of a path that keeps no first rows.
struct NoRowId {};

template <class RowId>
inline constexpr bool tracks_first_row = !std::is_same_v<RowId, NoRowId>;

// A result whose groups still carry their first rows (the smallest row index
// of each key), in the same group order as keys and values.
template <class V, class RowId>
struct FirstSeenResult {
  SingleGroupByResult<V> result;
  std::vector<RowId> first_rows;
};

// A result of g groups whose keys, values and (when tracked) first rows
// are all to be written.
template <class V, class RowId>
FirstSeenResult<V, RowId> sized_first_seen_result(std::size_t g) {
  FirstSeenResult<V, RowId> out;
  out.result.keys.resize(g);
  out.result.values.resize(g);
  if constexpr (tracks_first_row<RowId>) {
    out.first_rows.resize(g);
  }
  return out;
}

// "keys and values must have same length" when the lengths differ.
inline std::optional<std::string> check_lengths(std::size_t n_keys, std::size_t n_values) {
  if (n_keys != n_values) {
    return std::string(LENGTH_MISMATCH_ERROR);
  }
  return std::nullopt;
}

// The row limit of a path with row ids of type RowId: only 32-bit ids have
// one. Exactly IDX32_MAX_ROWS rows pass.
template <class RowId>
std::optional<std::string> check_row_limit(std::uint64_t n_rows) {
  if constexpr (std::is_same_v<RowId, std::uint32_t>) {
    if (n_rows > IDX32_MAX_ROWS) {
      return std::string(IDX32_LIMIT_ERROR);
    }
  }
  return std::nullopt;
}

// Both checks in their order: lengths first, then the row limit.
template <class RowId>
std::optional<std::string> check_inputs(std::size_t n_keys, std::size_t n_values) {
  if (auto e = check_lengths(n_keys, n_values)) {
    return e;
  }
  return check_row_limit<RowId>(n_values);
}

// States whose finalize does real work per group (a selection over all held
// values): drains finalize their groups in parallel one by one.
template <class State>
inline constexpr bool finalize_is_heavy =
    std::is_same_v<State, MedianAggF64> || std::is_same_v<State, MedianAggI64>;

// A group's value, from its state. A median of more than `share` values
// (a thread's share of the call's) picks it with its passes on the pool, so
// that one group of most rows does not hold up the call on one thread: the
// same value.
template <class State>
typename State::Out finalize_group(State&& state, std::size_t share) {
  if constexpr (finalize_is_heavy<State>) {
    if (state.kept_values.size() > share) {
      return std::move(state).finalize_owned_parallel();
    }
  }
  return std::move(state).finalize_owned();
}

// Order -> row-id type of its first-seen path.
template <Order O>
using FirstSeenRowId = std::conditional_t<O == Order::FirstSeenU32, std::uint32_t, std::uint64_t>;

}  // namespace native::groupby
