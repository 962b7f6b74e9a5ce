/*
 * Sorts the groups of a single-key result by building a permutation of old indices and then moving
 * keys and values through it together. The by-key entry point derives the permutation from the
 * keys and returns early when they already ascend strictly. The two first-seen entry points share
 * one helper, which derives it from the caller's first rows instead. Both routes end in the same
 * gather, which replaces the result's vectors, so pointers into the old ones do not survive a
 * reorder.
 */
#include "groupby/order.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_sort/radix_sort.hpp"

namespace native::groupby {

namespace {

// From this many groups the first-seen permutation and the gathers run on the
// pool; below, one thread is faster.
constexpr std::size_t PARALLEL_REORDER_MIN_GROUPS = 65536;
constexpr std::size_t GATHER_GRAIN = 16384;

// keys/values replaced by their gathered forms through `perm`; an entry
// outside either vector is a broken invariant. Values beyond the
// permutation's length are not carried over.
template <class V>
void gather_through(SingleGroupByResult<V>& result, const std::vector<std::uint64_t>& perm) {
  const std::size_t n = perm.size();
  const std::size_t n_keys = result.keys.size();
  const std::size_t n_values = result.values.size();
  std::vector<std::int64_t> keys(n);
  std::vector<V> values;
  values.reserve(n_values);
  values.resize(n);
  const std::int64_t* old_keys = result.keys.data();
  const V* old_values = result.values.data();
  // perm[i] is the old index of the group that lands at i: keys {30, 10, 20} with perm {1, 2, 0}
  // become {10, 20, 30}. Each range writes only its own [lo, hi) of the new vectors and just reads
  // the old ones, so ranges can run side by side.
  const auto gather = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t p = perm[i];
      platform::check_invariant(p < n_keys, "reorder index outside the keys");
      platform::check_invariant(p < n_values, "reorder index outside the values");
      keys[i] = old_keys[p];
      values[i] = old_values[p];
    }
  };
  if (n >= PARALLEL_REORDER_MIN_GROUPS) {
    platform::parallel_for_ranges(0, n, GATHER_GRAIN, gather);
  } else {
    gather(0, n);
  }
  // Frees the old storage, so old_keys, old_values and gather must not be used from here on.
  std::vector<std::int64_t>().swap(result.keys);
  result.keys = std::move(keys);
  std::vector<V>().swap(result.values);
  result.values = std::move(values);
}

}  // namespace

template <class V>
void reorder_single_result_by_key(SingleGroupByResult<V>& result) {
  if (result.values.empty()) {
    return;
  }
  // Counts keys, not values. When the lengths differ the shortcut below is skipped, and the gather
  // then stops on missing values or drops surplus ones.
  const std::size_t n = result.keys.size();
  // Groups already in strictly ascending key order (the few-key engines
  // give them so) are left as they are: the permutation would be the
  // identity.
  if (n == result.values.size() &&
      std::adjacent_find(result.keys.begin(), result.keys.end(),
                         [](std::int64_t a, std::int64_t b) { return a >= b; }) ==
          result.keys.end()) {
    return;
  }
  // Stays empty when there are values but no keys; the gather then empties the values too.
  std::vector<std::uint64_t> perm;
  if (n >= RADIX_SORT_MIN_LEN) {
    perm = radix_sort_perm_by_i64_par(std::span<const std::int64_t>(result.keys));
  } else if (n > 0) {
    perm.resize(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    if (n >= 2) {
      const std::int64_t* k = result.keys.data();
      // std::sort is not stable, so the index breaks ties: keys {5, 3, 5} always give {1, 0, 2}.
      std::sort(perm.begin(), perm.end(), [k](std::uint64_t a, std::uint64_t b) {
        return k[a] < k[b] || (k[a] == k[b] && a < b);
      });
    }
  }
  gather_through(result, perm);
}

namespace {

// The permutation is as long as first_rows, so a shorter span drops groups and a longer one trips
// the gather's check.
template <class V, class K>
void reorder_by_first_rows(SingleGroupByResult<V>& result, std::span<const K> first_rows) {
  if (result.values.empty()) {
    return;
  }
  std::vector<std::uint64_t> perm;
  const bool parallel = first_rows.size() >= PARALLEL_REORDER_MIN_GROUPS;
  if constexpr (std::is_same_v<K, std::uint32_t>) {
    perm = parallel ? radix_sort_perm_by_u32_par(first_rows) : radix_sort_perm_by_u32(first_rows);
  } else {
    perm = parallel ? radix_sort_perm_by_u64_par(first_rows) : radix_sort_perm_by_u64(first_rows);
  }
  gather_through(result, perm);
}

}  // namespace

template <class V>
void reorder_single_result_by_first_seen_u32(SingleGroupByResult<V>& result,
                                             std::span<const std::uint32_t> first_rows) {
  reorder_by_first_rows(result, first_rows);
}

template <class V>
void reorder_single_result_by_first_seen_u64(SingleGroupByResult<V>& result,
                                             std::span<const std::uint64_t> first_rows) {
  reorder_by_first_rows(result, first_rows);
}

// The templates are defined only in this source file, so another value type needs its own
// instantiations here to link.
template void reorder_single_result_by_key<double>(SingleGroupByResult<double>&);
template void reorder_single_result_by_key<std::int64_t>(SingleGroupByResult<std::int64_t>&);
template void reorder_single_result_by_first_seen_u32<double>(SingleGroupByResult<double>&,
                                                              std::span<const std::uint32_t>);
template void reorder_single_result_by_first_seen_u32<std::int64_t>(
    SingleGroupByResult<std::int64_t>&, std::span<const std::uint32_t>);
template void reorder_single_result_by_first_seen_u64<double>(SingleGroupByResult<double>&,
                                                              std::span<const std::uint64_t>);
template void reorder_single_result_by_first_seen_u64<std::int64_t>(
    SingleGroupByResult<std::int64_t>&, std::span<const std::uint64_t>);

}  // namespace native::groupby
