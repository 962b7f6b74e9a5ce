// First-seen groups into their final order: the keys come from the input
// key columns at each group's first row, the values by the permutation.
#include <cstddef>
#include <cstdint>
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

// From this many groups on, the gathers run in parallel.
constexpr std::size_t PARALLEL_MIN_GROUPS = 32768;
constexpr std::size_t GRAIN = 8192;
constexpr std::size_t PREFETCH_DISTANCE = 16;

template <class F>
void for_groups(std::size_t n_groups, const F& body) {
  if (n_groups >= PARALLEL_MIN_GROUPS) {
    platform::parallel_for_ranges(0, n_groups, GRAIN, body);
  } else {
    body(0, n_groups);
  }
}

// The shared checks: one value, first row and order entry per group, a
// key column per key, every first row within the columns.
template <class Out>
void check_groups(const FirstSeenGroups<Out>& groups, KeyColumns key_cols) {
  const std::size_t n_groups = groups.values.size();
  if (groups.first_rows.size() != n_groups || groups.order.size() != n_groups) {
    platform::fatal(platform::format_message(
        "first-seen groups: {} values, {} first rows and {} order entries", n_groups,
        groups.first_rows.size(), groups.order.size()));
  }
  if (key_cols.size() != groups.n_keys) {
    platform::fatal(platform::format_message("{} key columns for groups of {} keys",
                                             key_cols.size(), groups.n_keys));
  }
}

[[noreturn]] void out_of_range(std::uint64_t index, std::size_t len, const char* what) {
  platform::fatal(platform::format_message(
      "index out of bounds: the len is {} but the index is {} ({} of first-seen groups)", len,
      index, what));
}

// Group g's key in column c, read at its first row.
inline std::int64_t key_at(KeyColumns key_cols, std::size_t c, std::uint64_t row) {
  const std::span<const std::int64_t> column = key_cols[c];
  if (row >= column.size()) [[unlikely]] {
    out_of_range(row, column.size(), "first row");
  }
  return column[static_cast<std::size_t>(row)];
}

}  // namespace

template <class Out>
void write_first_seen_groups(const FirstSeenGroups<Out>& groups, KeyColumns key_cols,
                             std::span<std::int64_t* const> keys_out, Out* values_out) {
  check_groups(groups, key_cols);
  if (keys_out.size() != groups.n_keys) {
    platform::fatal(platform::format_message("{} key buffers for {} key columns",
                                             keys_out.size(), groups.n_keys));
  }
  const std::size_t n_groups = groups.values.size();
  const std::size_t n_keys = key_cols.size();
  const std::uint64_t* order = groups.order.data();
  const std::uint64_t* rows = groups.first_rows.data();
  const Out* values = groups.values.data();
  for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // The groups are visited in permutation order, far apart in memory.
      if (i + PREFETCH_DISTANCE < hi) {
        const std::uint64_t ahead = order[i + PREFETCH_DISTANCE];
        if (ahead < n_groups) {
          __builtin_prefetch(rows + ahead);
          __builtin_prefetch(values + ahead);
        }
      }
      const std::uint64_t g = order[i];
      if (g >= n_groups) [[unlikely]] {
        out_of_range(g, n_groups, "permutation entry");
      }
      values_out[i] = values[g];
      const std::uint64_t row = rows[g];
      for (std::size_t c = 0; c < n_keys; ++c) {
        keys_out[c][i] = key_at(key_cols, c, row);
      }
    }
  });
}

template <class Out>
MultiGroupByResult<Out> first_seen_result(FirstSeenGroups<Out>&& groups_in, KeyColumns key_cols) {
  FirstSeenGroups<Out> groups = std::move(groups_in);
  check_groups(groups, key_cols);
  const std::size_t n_groups = groups.values.size();
  const std::size_t n_keys = key_cols.size();
  MultiGroupByResult<Out> result;
  result.n_keys = groups.n_keys;
  const std::optional<std::uint64_t> cells = key_cell_count(n_groups, n_keys);
  std::uint64_t bytes = 0;
  if (!cells || __builtin_mul_overflow(*cells, sizeof(std::int64_t), &bytes) ||
      bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    throw std::bad_alloc();
  }
  result.keys_flat.resize(static_cast<std::size_t>(*cells));
  std::int64_t* keys = result.keys_flat.data();
  const std::uint64_t* rows = groups.first_rows.data();
  if (*cells <= EAGER_REORDER_MAX_CELLS) {
    // Few key values: the groups in first-seen order at once.
    result.values.resize(n_groups);
    Out* values = result.values.data();
    for (std::size_t i = 0; i < n_groups; ++i) {
      const std::uint64_t g = groups.order[i];
      if (g >= n_groups) [[unlikely]] {
        out_of_range(g, n_groups, "permutation entry");
      }
      values[i] = groups.values[g];
      for (std::size_t c = 0; c < n_keys; ++c) {
        keys[i * n_keys + c] = key_at(key_cols, c, rows[g]);
      }
    }
    return result;
  }
  // Many: the groups stay in partition order, the permutation pending.
  for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t g = lo; g < hi; ++g) {
      for (std::size_t c = 0; c < n_keys; ++c) {
        keys[g * n_keys + c] = key_at(key_cols, c, rows[g]);
      }
    }
  });
  result.values = std::move(groups.values);
  result.order = std::move(groups.order);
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
