// First-seen groups into their final arrays: the keys come from the input
// key columns at each group's first row, the values as they stand.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/result.hpp"

namespace native {
namespace {

// From this many groups on, the copies run in parallel.
constexpr std::size_t PARALLEL_MIN_GROUPS = 32768;
constexpr std::size_t GRAIN = 16384;

template <class F>
void for_groups(std::size_t n_groups, const F& body) {
  if (n_groups >= PARALLEL_MIN_GROUPS) {
    platform::parallel_for_ranges(0, n_groups, GRAIN, body);
  } else {
    body(0, n_groups);
  }
}

// One first row per group, a key column per key, every first row within
// the columns (the rows ascend, so the last is the largest).
template <class Out>
void check_groups(const FirstSeenGroups<Out>& groups, KeyColumns key_cols) {
  const std::size_t n_groups = groups.value_bits.size();
  if (groups.first_rows.size() != n_groups) {
    platform::fatal(platform::format_message("first-seen groups: {} values but {} first rows",
                                             n_groups, groups.first_rows.size()));
  }
  if (key_cols.size() != groups.n_keys) {
    platform::fatal(platform::format_message("{} key columns for groups of {} keys",
                                             key_cols.size(), groups.n_keys));
  }
  if (n_groups == 0) {
    return;
  }
  const std::uint64_t last = groups.first_rows.back();
  for (const auto& column : key_cols) {
    if (last >= column.size()) {
      platform::fatal(platform::format_message(
          "index out of bounds: the len is {} but the index is {} (first row of a group)",
          column.size(), last));
    }
  }
}

// Places lo..hi-1: the values' bits into values_out, and each key column
// read at the first rows, handed to put_key(c, i, word).
template <class Out, class PutKey>
void write_range(const FirstSeenGroups<Out>& groups, KeyColumns key_cols, Out* values_out,
                 std::size_t lo, std::size_t hi, const PutKey& put_key) {
  if (lo >= hi) {
    return;  // no group: the buffers may be null
  }
  std::memcpy(values_out + lo, groups.value_bits.data() + lo, (hi - lo) * sizeof(Out));
  const std::uint64_t* rows = groups.first_rows.data();
  for (std::size_t c = 0; c < key_cols.size(); ++c) {
    const std::int64_t* column = key_cols[c].data();
    for (std::size_t i = lo; i < hi; ++i) {
      put_key(c, i, column[rows[i]]);
    }
  }
}

}  // namespace

template <class Out>
void write_first_seen_groups(const FirstSeenGroups<Out>& groups, KeyColumns key_cols,
                             std::span<std::int64_t* const> keys_out, Out* values_out) {
  static_assert(sizeof(Out) == sizeof(std::uint64_t));
  check_groups(groups, key_cols);
  if (keys_out.size() != groups.n_keys) {
    platform::fatal(platform::format_message("{} key buffers for {} key columns",
                                             keys_out.size(), groups.n_keys));
  }
  for_groups(groups.value_bits.size(), [&](std::size_t lo, std::size_t hi) {
    write_range(groups, key_cols, values_out, lo, hi,
                [&](std::size_t c, std::size_t i, std::int64_t w) { keys_out[c][i] = w; });
  });
}

template <class Out>
MultiGroupByResult<Out> first_seen_result(FirstSeenGroups<Out>&& groups_in, KeyColumns key_cols) {
  FirstSeenGroups<Out> groups = std::move(groups_in);
  check_groups(groups, key_cols);
  const std::size_t n_groups = groups.value_bits.size();
  MultiGroupByResult<Out> result;
  result.n_keys = groups.n_keys;
  const std::optional<std::uint64_t> cells = key_cell_count(n_groups, groups.n_keys);
  std::uint64_t bytes = 0;
  if (!cells || __builtin_mul_overflow(*cells, sizeof(std::int64_t), &bytes) ||
      bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    throw std::bad_alloc();
  }
  result.keys_flat.resize(static_cast<std::size_t>(*cells));
  result.values.resize(n_groups);
  // Key rows: column c of group i at keys_flat[i * n_keys + c].
  std::int64_t* keys = result.keys_flat.data();
  const std::size_t n_keys = key_cols.size();
  for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
    write_range(groups, key_cols, result.values.data(), lo, hi,
                [&](std::size_t c, std::size_t i, std::int64_t w) { keys[i * n_keys + c] = w; });
  });
  return result;
}

#define NATIVE_FIRST_SEEN_GROUPS(Out)                                                       \
  template void write_first_seen_groups<Out>(const FirstSeenGroups<Out>&, KeyColumns,      \
                                             std::span<std::int64_t* const>, Out*);        \
  template MultiGroupByResult<Out> first_seen_result<Out>(FirstSeenGroups<Out>&&, KeyColumns);
NATIVE_FIRST_SEEN_GROUPS(double)
NATIVE_FIRST_SEEN_GROUPS(std::int64_t)
#undef NATIVE_FIRST_SEEN_GROUPS

}  // namespace native
