#include "groupby/order.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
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
  std::vector<std::int64_t>().swap(result.keys);
  result.keys = std::move(keys);
  std::vector<V>().swap(result.values);
  result.values = std::move(values);
}

}  // namespace

template <class K>
std::vector<std::uint64_t> parallel_sort_perm_by_unsigned(std::span<const K> keys) {
  // Most significant digits first: a parallel histogram and scatter of
  // (key, position) pairs into 2^bits buckets by the keys' top bits, then
  // every bucket sorted by (key, position) on its own, buckets in parallel.
  // Sorting by (key, position) is exactly the stable order.
  const std::size_t n = keys.size();
  std::vector<std::uint64_t> perm(n);
  if (n == 0) {
    return perm;
  }
  const K max_key = platform::ordered_fold_reduce<K>(
      0, n, [] { return K{0}; },
      [&](K& acc, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          acc = std::max(acc, keys[i]);
        }
      },
      [](K& a, K&& b) { a = std::max(a, b); });
  const unsigned width = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(max_key)));
  const unsigned bits = std::min(width, 12u);
  const unsigned shift = width - bits;
  const std::size_t n_buckets = std::size_t{1} << bits;
  const std::size_t n_blocks =
      std::min<std::size_t>(platform::thread_count() * 4, (n + 4095) / 4096);
  const std::size_t block = (n + n_blocks - 1) / n_blocks;
  std::vector<std::uint64_t> counts(n_blocks * n_buckets, 0);
  platform::parallel_for_each_index(0, n_blocks, [&](std::size_t t) {
    std::uint64_t* c = counts.data() + t * n_buckets;
    const std::size_t hi = std::min(n, (t + 1) * block);
    for (std::size_t i = t * block; i < hi; ++i) {
      ++c[static_cast<std::uint64_t>(keys[i]) >> shift];
    }
  });
  // Bucket-major prefix: block t of bucket b starts after every earlier
  // bucket and after blocks 0..t-1 of bucket b.
  std::vector<std::uint64_t> bucket_start(n_buckets + 1, 0);
  std::uint64_t running = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    bucket_start[b] = running;
    for (std::size_t t = 0; t < n_blocks; ++t) {
      const std::uint64_t c = counts[t * n_buckets + b];
      counts[t * n_buckets + b] = running;
      running += c;
    }
  }
  bucket_start[n_buckets] = running;
  struct Item {
    K key;
    std::uint64_t pos;
  };
  std::unique_ptr<Item[]> items(new Item[n]);
  platform::parallel_for_each_index(0, n_blocks, [&](std::size_t t) {
    std::uint64_t* c = counts.data() + t * n_buckets;
    const std::size_t hi = std::min(n, (t + 1) * block);
    for (std::size_t i = t * block; i < hi; ++i) {
      const std::uint64_t b = static_cast<std::uint64_t>(keys[i]) >> shift;
      items[c[b]++] = Item{keys[i], i};
    }
  });
  platform::parallel_for_each_index(0, n_buckets, [&](std::size_t b) {
    Item* lo = items.get() + bucket_start[b];
    Item* hi = items.get() + bucket_start[b + 1];
    std::sort(lo, hi, [](const Item& x, const Item& y) {
      return x.key < y.key || (x.key == y.key && x.pos < y.pos);
    });
    for (Item* it = lo; it != hi; ++it) {
      perm[static_cast<std::size_t>(it - items.get())] = it->pos;
    }
  });
  return perm;
}

template <class V>
void reorder_single_result_by_key(SingleGroupByResult<V>& result) {
  if (result.values.empty()) {
    return;
  }
  const std::size_t n = result.keys.size();
  std::vector<std::uint64_t> perm;
  if (n >= RADIX_SORT_MIN_LEN) {
    perm = radix_sort_perm_by_i64_par(std::span<const std::int64_t>(result.keys));
  } else if (n > 0) {
    perm.resize(n);
    std::iota(perm.begin(), perm.end(), std::uint64_t{0});
    if (n >= 2) {
      const std::int64_t* k = result.keys.data();
      std::sort(perm.begin(), perm.end(), [k](std::uint64_t a, std::uint64_t b) {
        return k[a] < k[b] || (k[a] == k[b] && a < b);
      });
    }
  }
  gather_through(result, perm);
}

namespace {

template <class V, class K>
void reorder_by_first_rows(SingleGroupByResult<V>& result, std::span<const K> first_rows) {
  if (result.values.empty()) {
    return;
  }
  std::vector<std::uint64_t> perm;
  if (first_rows.size() >= PARALLEL_REORDER_MIN_GROUPS) {
    perm = parallel_sort_perm_by_unsigned<K>(first_rows);
  } else if constexpr (std::is_same_v<K, std::uint32_t>) {
    perm = radix_sort_perm_by_u32(first_rows);
  } else {
    perm = radix_sort_perm_by_u64(first_rows);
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
template std::vector<std::uint64_t> parallel_sort_perm_by_unsigned<std::uint32_t>(
    std::span<const std::uint32_t>);
template std::vector<std::uint64_t> parallel_sort_perm_by_unsigned<std::uint64_t>(
    std::span<const std::uint64_t>);

}  // namespace native::groupby
