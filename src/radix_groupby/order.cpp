#include "radix_groupby/order.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/key_runs.hpp"
#include "radix_sort/buffer.hpp"
#include "radix_sort/radix_sort.hpp"
#include "radix_sort/rows.hpp"

namespace native {
namespace {

// From this many groups on, gathers and column fills run in parallel.
constexpr std::size_t PARALLEL_GATHER_MIN_GROUPS = 32768;
// From this many groups on, the first-seen permutation is sorted in
// parallel; the permutation is the same (first rows are distinct, and every
// stable sort gives the one order).
constexpr std::size_t PARALLEL_FIRST_SEEN_MIN_GROUPS = 65536;
constexpr std::size_t GATHER_GRAIN = 8192;
constexpr std::size_t PREFETCH_DISTANCE = 16;

// n_groups * n_keys, which keys_flat must hold.
std::size_t checked_cells(std::size_t n_groups, std::uint64_t n_keys, std::size_t stored) noexcept {
  const std::optional<std::uint64_t> cells = key_cell_count(n_groups, n_keys);
  if (!cells || *cells != stored) [[unlikely]] {
    platform::fatal(platform::format_message(
        "multi-key result holds {} key values for {} groups of {} keys", stored, n_groups,
        n_keys));
  }
  return static_cast<std::size_t>(*cells);
}

template <class F>
void for_groups(std::size_t n_groups, const F& body) {
  if (n_groups >= PARALLEL_GATHER_MIN_GROUPS) {
    platform::parallel_for_ranges(0, n_groups, GATHER_GRAIN, body);
  } else {
    body(0, n_groups);
  }
}

// Rebuilds keys_flat and values in permutation order (place j takes
// stored group perm[j]) and leaves `order` absent.
template <class V>
void apply_permutation(MultiGroupByResult<V>& result, std::span<const std::uint64_t> perm) {
  const std::size_t n_groups = result.values.size();
  const std::size_t n_keys = static_cast<std::size_t>(result.n_keys);
  const std::size_t cells = checked_cells(n_groups, result.n_keys, result.keys_flat.size());
  platform::check_invariant(perm.size() == n_groups, "permutation length differs from the groups");
  // Written in full below (in parallel for many groups): no zero-fill.
  UninitVector<std::int64_t> keys(cells);
  UninitVector<V> values(n_groups);
  const std::int64_t* old_keys = result.keys_flat.data();
  const V* old_values = result.values.data();
  for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      // The stored groups are read in permutation order, far apart in
      // memory: ask for the rows a few places ahead.
      if (j + PREFETCH_DISTANCE < hi) {
        const std::uint64_t ahead = perm[j + PREFETCH_DISTANCE];
        if (ahead < n_groups) {
          __builtin_prefetch(old_keys + ahead * n_keys);
          __builtin_prefetch(old_values + ahead);
        }
      }
      const std::uint64_t e = perm[j];
      if (e >= n_groups) [[unlikely]] {
        platform::fatal(platform::format_message(
            "permutation entry {} out of range for {} groups", e, n_groups));
      }
      std::copy_n(old_keys + e * n_keys, n_keys, keys.data() + j * n_keys);
      values[j] = old_values[e];
    }
  });
  result.keys_flat = std::move(keys);
  result.values = std::move(values);
  result.order.reset();
}

// The entries of perm that share their first key (`first_keys[j]`, the
// key of perm[j], ascending) with a neighbour, when they are rare
// (sort_rare_runs_of_equal_first_keys): each run of them sorted by the whole
// key row, ties by stored position, and true. False, with perm unchanged,
// otherwise.
bool sort_runs_of_equal_first_keys(std::span<const std::int64_t> keys_flat, std::uint64_t n_keys,
                                   std::span<const std::uint64_t> first_keys,
                                   std::vector<std::uint64_t>& perm) {
  return sort_rare_runs_of_equal_first_keys(
      first_keys, PARALLEL_GATHER_MIN_GROUPS, GATHER_GRAIN, [&](std::size_t j, std::size_t end) {
        std::sort(perm.begin() + static_cast<std::ptrdiff_t>(j),
                  perm.begin() + static_cast<std::ptrdiff_t>(end),
                  [&](std::uint64_t a, std::uint64_t b) {
                    return compare_key_rows(keys_flat, n_keys, a, b);
                  });
      });
}

// Applies perm at once, or with `defer` and more than EAGER_REORDER_MAX_CELLS
// key values leaves it pending in `order`.
template <class V>
void apply_or_defer(MultiGroupByResult<V>& result, std::vector<std::uint64_t>&& perm, bool defer) {
  const std::optional<std::uint64_t> cells = key_cell_count(result.values.size(), result.n_keys);
  if (defer && (!cells || *cells > EAGER_REORDER_MAX_CELLS)) {
    result.order = std::move(perm);
    return;
  }
  apply_permutation(result, perm);
}

template <class V>
void sort_by_key_rows(MultiGroupByResult<V>& result, bool defer) {
  const std::size_t n_groups = result.values.size();
  if (n_groups == 0) {
    // Nothing to sort; the result's order is its stored order.
    result.order.reset();
    return;
  }
  const std::uint64_t n_keys = result.n_keys;
  checked_cells(n_groups, n_keys, result.keys_flat.size());
  std::vector<std::uint64_t> perm;
  resize_for_overwrite(perm, n_groups);
  for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
    std::iota(perm.begin() + lo, perm.begin() + hi, std::uint64_t{lo});
  });
  if (n_groups < RADIX_SORT_MIN_LEN) {
    const std::span<const std::int64_t> keys_flat = result.keys_flat;
    std::sort(perm.begin(), perm.end(), [&](std::uint64_t a, std::uint64_t b) {
      return compare_key_rows(keys_flat, n_keys, a, b);
    });
  } else if (n_keys > 0) {
    // Each entry's key of column c (sign bit flipped onto unsigned order)
    // gathered in permutation order, so that a sort reads its keys in entry
    // order.
    const std::int64_t* keys_flat = result.keys_flat.data();
    UninitVector<std::uint64_t> column(n_groups);
    auto gather = [&](std::uint64_t c) {
      const std::uint64_t* order = perm.data();
      for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
          if (j + PREFETCH_DISTANCE < hi) {
            __builtin_prefetch(keys_flat + order[j + PREFETCH_DISTANCE] * n_keys + c);
          }
          const std::uint64_t g = order[j];
          if (g >= n_groups) [[unlikely]] {
            platform::fatal("key-tuple sort permutation entry out of range");
          }
          column[j] = static_cast<std::uint64_t>(keys_flat[g * n_keys + c]) ^ 0x8000000000000000ULL;
        }
      });
    };
    // The column and the permutation sorted together in place, stably by
    // the column: afterwards column[j] is still the key of entry perm[j].
    auto sort_by_column = [&]() {
      radix_sort_rows_par([](std::uint64_t k) { return k; },
                          std::span<std::uint64_t>(column.data(), n_groups),
                          std::span<std::uint64_t>(perm));
    };
    if (n_keys > 1) {
      // The first column alone orders every group whose first key no other
      // group shares; only the runs of equal first keys need the other
      // columns. One pass over the first column and a comparison sort of
      // each run (ties by stored position, as the stable passes leave
      // them) give the passes' order, when the runs are rare enough.
      gather(0);
      sort_by_column();
      if (sort_runs_of_equal_first_keys(result.keys_flat, n_keys, column, perm)) {
        apply_or_defer(result, std::move(perm), defer);
        return;
      }
      for_groups(n_groups, [&](std::size_t lo, std::size_t hi) {
        std::iota(perm.begin() + lo, perm.begin() + hi, std::uint64_t{lo});
      });
    }
    // Column by column, least significant first; each stable pass keeps
    // the order of the later columns among equal keys of this one.
    for (std::uint64_t c = n_keys; c-- > 0;) {
      gather(c);
      sort_by_column();
    }
  }
  apply_or_defer(result, std::move(perm), defer);
}

template <class R>
std::vector<std::uint64_t> first_seen_perm(std::span<const R> first_seen_rows) {
  const std::size_t n_groups = first_seen_rows.size();
  if (n_groups >= PARALLEL_FIRST_SEEN_MIN_GROUPS) {
    if constexpr (sizeof(R) == 4) {
      return radix_sort_perm_by_u32_par(first_seen_rows);
    } else {
      return radix_sort_perm_by_u64_par(first_seen_rows);
    }
  }
  if constexpr (sizeof(R) == 4) {
    return radix_sort_perm_by_u32(first_seen_rows);
  } else {
    return radix_sort_perm_by_u64(first_seen_rows);
  }
}

template <class V, class R>
void reorder_by_first_seen(MultiGroupByResult<V>& result, std::span<const R> first_seen_rows) {
  const std::size_t n_groups = result.values.size();
  if (n_groups == 0) {
    return;
  }
  platform::check_invariant(first_seen_rows.size() == n_groups,
                            "first-seen rows differ in number from the groups");
  std::vector<std::uint64_t> perm = first_seen_perm(first_seen_rows);
  const std::optional<std::uint64_t> cells = key_cell_count(n_groups, result.n_keys);
  if (!cells || *cells > EAGER_REORDER_MAX_CELLS) {
    result.order = std::move(perm);
    return;
  }
  apply_permutation(result, perm);
}

}  // namespace

bool compare_key_rows(std::span<const std::int64_t> keys_flat, std::uint64_t n_keys,
                      std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t size = keys_flat.size();
  if (n_keys != 0) {
    // Row g spans [g * n_keys, (g + 1) * n_keys): both must end within keys_flat.
    const std::uint64_t rows = size / n_keys;
    if (a >= rows || b >= rows) [[unlikely]] {
      platform::fatal(platform::format_message(
          "key row index out of range: groups {} and {} of {} key rows", a, b, rows));
    }
  }
  const std::int64_t* ra = keys_flat.data() + a * n_keys;
  const std::int64_t* rb = keys_flat.data() + b * n_keys;
  for (std::uint64_t c = 0; c < n_keys; ++c) {
    if (ra[c] != rb[c]) {
      return ra[c] < rb[c];
    }
  }
  return a < b;
}

template <class V>
void sort_groupby_result(MultiGroupByResult<V>& result) {
  sort_by_key_rows(result, false);
}

template <class V>
void sort_groupby_result_deferred(MultiGroupByResult<V>& result) {
  sort_by_key_rows(result, true);
}

template <class V>
void reorder_result_by_first_seen_u32(MultiGroupByResult<V>& result,
                                      std::span<const std::uint32_t> first_seen_rows) {
  reorder_by_first_seen(result, first_seen_rows);
}

template <class V>
void reorder_result_by_first_seen_u64(MultiGroupByResult<V>& result,
                                      std::span<const std::uint64_t> first_seen_rows) {
  reorder_by_first_seen(result, first_seen_rows);
}

#define NATIVE_DEFINE_RESULT_ORDER(V)                                                      \
  template void sort_groupby_result<V>(MultiGroupByResult<V>&);                            \
  template void sort_groupby_result_deferred<V>(MultiGroupByResult<V>&);                   \
  template void reorder_result_by_first_seen_u32<V>(MultiGroupByResult<V>&,                \
                                                    std::span<const std::uint32_t>);       \
  template void reorder_result_by_first_seen_u64<V>(MultiGroupByResult<V>&,                \
                                                    std::span<const std::uint64_t>);
NATIVE_DEFINE_RESULT_ORDER(double)
NATIVE_DEFINE_RESULT_ORDER(std::int64_t)
#undef NATIVE_DEFINE_RESULT_ORDER

}  // namespace native
