// Sorting pairs (signed key word, index) that stand in two arrays into
// ascending order of the key, the index breaking ties.
//
// One most-significant-digit scatter over the whole input into the
// destination arrays, then every bucket (a few thousand pairs, a few tens
// of kilobytes) finished in place by one thread while it sits in that
// core's cache: further 8-bit digits, each only over the bits in which the
// bucket's keys can still differ, down to insertion sorts of a few pairs.
// A bucket too large for that (keys crowded into a narrow range) is sorted
// again the same way, in parallel, over its own key range; every such round
// narrows the range by the top digit's width, so few rounds can follow each
// other. Beyond the destination the sort holds only the digit counts and
// each thread's room for one bucket (a crowded bucket: a copy of it).
//
// Every step keeps equal keys in their order, and the insertion sorts
// order equal keys by index: given input whose indices ascend among equal
// keys (an index list from 0 up, or one sorted that way before), the output
// is the one order by (key, index), whatever the chunking or thread count.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "platform/scratch.hpp"
#include "radix_sort/buffer.hpp"
#include "radix_sort/chunking.hpp"
#include "radix_sort/code_range.hpp"

namespace native {

// Unsigned order of a signed key word: its sign bit flipped.
inline std::uint64_t signed_key_code(std::int64_t key) noexcept {
  return static_cast<std::uint64_t>(key) ^ 0x8000000000000000ULL;
}

namespace pair_sort_detail {

// Up to this many pairs are sorted by insertion.
inline constexpr std::size_t INSERTION_MAX = 24;
// The digit width of the passes within one core's cache.
inline constexpr unsigned LOCAL_DIGIT_BITS = 8;
// From this many pairs on, the first scatter runs in parallel.
inline constexpr std::size_t PARALLEL_MIN = std::size_t{1} << 16;
// A bucket of the first scatter up to this many pairs is finished by one
// thread; a larger one is sorted in parallel on its own.
inline constexpr std::size_t LOCAL_MAX = std::size_t{1} << 16;

// The top digit's width for n pairs: buckets of a few thousand pairs for
// evenly spread keys, 256 to 4096 buckets.
inline unsigned top_digit_bits(std::size_t n) noexcept {
  const int wanted = static_cast<int>(std::bit_width(n)) - 12;
  return static_cast<unsigned>(std::clamp(wanted, 8, 12));
}

template <class Index>
void insertion_sort(std::int64_t* keys, Index* idx, std::size_t len) noexcept {
  for (std::size_t i = 1; i < len; ++i) {
    const std::int64_t k = keys[i];
    const Index x = idx[i];
    std::size_t j = i;
    while (j > 0 && (keys[j - 1] > k || (keys[j - 1] == k && idx[j - 1] > x))) {
      keys[j] = keys[j - 1];
      idx[j] = idx[j - 1];
      --j;
    }
    keys[j] = k;
    idx[j] = x;
  }
}

// Sorts len pairs in place whose key codes minus `base` are all below
// 2^low_bits, through tk/ti (len entries each) as room for the scatters.
// Recursion depth is at most 64 / LOCAL_DIGIT_BITS.
template <class Index>
void sort_local(std::int64_t* keys, Index* idx, std::int64_t* tk, Index* ti, std::size_t len,
                std::uint64_t base, unsigned low_bits) noexcept {
  constexpr std::size_t DIGITS = std::size_t{1} << LOCAL_DIGIT_BITS;
  for (;;) {
    if (len <= INSERTION_MAX) {
      insertion_sort(keys, idx, len);
      return;
    }
    if (low_bits == 0) {
      return;  // one key: its indices ascend already
    }
    const unsigned d = std::min(low_bits, LOCAL_DIGIT_BITS);
    const unsigned shift = low_bits - d;
    const std::uint64_t mask = (std::uint64_t{1} << d) - 1;
    std::size_t start[DIGITS + 1] = {};
    for (std::size_t i = 0; i < len; ++i) {
      ++start[1 + (((signed_key_code(keys[i]) - base) >> shift) & mask)];
    }
    const std::size_t digits = std::size_t{1} << d;
    bool one_digit = false;
    for (std::size_t v = 0; v < digits; ++v) {
      one_digit = one_digit || start[v + 1] == len;
    }
    if (one_digit) {
      low_bits = shift;  // that digit is the same for all: no move
      continue;
    }
    for (std::size_t v = 0; v < digits; ++v) {
      start[v + 1] += start[v];
    }
    std::size_t cursor[DIGITS];
    std::memcpy(cursor, start, digits * sizeof(std::size_t));
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t pos = cursor[((signed_key_code(keys[i]) - base) >> shift) & mask]++;
      tk[pos] = keys[i];
      ti[pos] = idx[i];
    }
    std::memcpy(keys, tk, len * sizeof(std::int64_t));
    std::memcpy(idx, ti, len * sizeof(Index));
    for (std::size_t v = 0; v < digits; ++v) {
      const std::size_t s = start[v];
      const std::size_t e = start[v + 1];
      if (e - s >= 2) {
        sort_local(keys + s, idx + s, tk + s, ti + s, e - s,
                   base + (static_cast<std::uint64_t>(v) << shift), shift);
      }
    }
    return;
  }
}

}  // namespace pair_sort_detail

// Sorts len pairs on the calling thread, through tk/ti (len entries each).
template <class Index>
void sort_key_index_pairs_local(std::int64_t* keys, Index* idx, std::int64_t* tk, Index* ti,
                                std::size_t len) noexcept {
  if (len <= pair_sort_detail::INSERTION_MAX) {
    pair_sort_detail::insertion_sort(keys, idx, len);
    return;
  }
  std::uint64_t lo = ~std::uint64_t{0};
  std::uint64_t hi = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t k = signed_key_code(keys[i]);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  pair_sort_detail::sort_local(keys, idx, tk, ti, len, lo,
                               static_cast<unsigned>(std::bit_width(hi - lo)));
}

// Sorts the pairs (src_keys[i], src_idx[i]) by key, then index (see the
// top of this file: among equal keys the indices must ascend) into
// dst_keys / dst_idx, equally long and apart from the sources; a null
// src_idx stands for the indices 0, 1, 2, ... In parallel on the caller's
// pool; the sources are only read (the caller may give them back
// afterwards, as the sorted keys stand apart). Spans of different lengths
// are a broken invariant (fatal). Allocation failure throws
// std::bad_alloc.
template <class Index>
void sort_key_index_pairs_into(std::span<const std::int64_t> src_keys, const Index* src_idx,
                               std::span<std::int64_t> dst_keys, std::span<Index> dst_idx);

// The same sort in place: the pairs (keys[i], idx[i]) sorted by key, then
// index; with `fill_identity` idx[i] is first set to i (idx's contents are
// then not read). Many pairs are copied aside once into buffers of the
// scratch cache and sorted back.
template <class Index>
void sort_key_index_pairs(std::span<std::int64_t> keys, std::span<Index> idx, bool fill_identity) {
  using namespace pair_sort_detail;
  const std::size_t n = keys.size();
  platform::check_invariant(idx.size() == n, "keys and indices of a pair sort differ in length");
  if (n < PARALLEL_MIN) {
    if (fill_identity) {
      for (std::size_t i = 0; i < n; ++i) {
        idx[i] = static_cast<Index>(i);
      }
    }
    if (n < 2) {
      return;
    }
    UninitVector<std::int64_t> tk(n);
    UninitVector<Index> ti(n);
    sort_key_index_pairs_local(keys.data(), idx.data(), tk.data(), ti.data(), n);
    return;
  }
  platform::ScratchVector<std::int64_t> tk(n);
  platform::ScratchVector<Index> ti(fill_identity ? 0 : n);
  platform::parallel_for_ranges(0, n, std::size_t{1} << 16, [&](std::size_t lo, std::size_t hi) {
    std::memcpy(tk.data() + lo, keys.data() + lo, (hi - lo) * sizeof(std::int64_t));
    if (!fill_identity) {
      std::memcpy(ti.data() + lo, idx.data() + lo, (hi - lo) * sizeof(Index));
    }
  });
  sort_key_index_pairs_into<Index>(tk, fill_identity ? nullptr : ti.data(), keys, idx);
}

template <class Index>
void sort_key_index_pairs_into(std::span<const std::int64_t> src_keys, const Index* src_idx,
                               std::span<std::int64_t> dst_keys, std::span<Index> dst_idx) {
  using namespace pair_sort_detail;
  const std::size_t n = src_keys.size();
  platform::check_invariant(dst_keys.size() == n && dst_idx.size() == n,
                            "keys and indices of a pair sort differ in length");
  const std::int64_t* k = src_keys.data();
  std::int64_t* dk = dst_keys.data();
  Index* dx = dst_idx.data();
  const auto index_at = [&](std::size_t i) {
    return src_idx != nullptr ? src_idx[i] : static_cast<Index>(i);
  };
  if (n < PARALLEL_MIN) {
    for (std::size_t i = 0; i < n; ++i) {
      dk[i] = k[i];
      dx[i] = index_at(i);
    }
    sort_key_index_pairs(dst_keys, dst_idx, false);
    return;
  }
  const ChunkPlan plan = pass_chunk_plan(n, platform::thread_count());
  const CodeRange all = code_range_par(
      plan.count, [&](std::size_t c) { return std::pair(plan.begin(c), plan.end(c, n)); },
      [&](std::size_t i) { return signed_key_code(k[i]); });
  const unsigned bits = all.bits();
  // One key (bits 0) takes a single bucket: the pairs are copied as they
  // stand.
  const unsigned d = std::min(bits, top_digit_bits(n));
  const unsigned shift = bits - d;
  const std::size_t buckets = std::size_t{1} << d;
  const std::uint64_t base = all.min;
  const auto digit = [&](std::int64_t key) {
    return static_cast<std::size_t>((signed_key_code(key) - base) >> shift);
  };
  std::vector<std::uint64_t> counts(plan.count * buckets);
  platform::parallel_for_each_index(0, plan.count, [&](std::size_t c) {
    std::uint64_t* h = counts.data() + c * buckets;
    for (std::size_t i = plan.begin(c), e = plan.end(c, n); i < e; ++i) {
      ++h[digit(k[i])];
    }
  });
  // Digit-major, chunk-minor: a chunk's pairs of one digit follow the
  // earlier chunks' pairs of that digit, so the scatter is stable.
  std::vector<std::size_t> bucket_start(buckets + 1);
  std::uint64_t running = 0;
  for (std::size_t v = 0; v < buckets; ++v) {
    bucket_start[v] = static_cast<std::size_t>(running);
    for (std::size_t c = 0; c < plan.count; ++c) {
      const std::uint64_t count = counts[c * buckets + v];
      counts[c * buckets + v] = running;
      running += count;
    }
  }
  platform::check_invariant(running == n, "pair sort scatter lost pairs");
  bucket_start[buckets] = n;
  platform::parallel_for_each_index(0, plan.count, [&](std::size_t c) {
    std::uint64_t* cursor = counts.data() + c * buckets;
    for (std::size_t i = plan.begin(c), e = plan.end(c, n); i < e; ++i) {
      const std::uint64_t pos = cursor[digit(k[i])]++;
      dk[pos] = k[i];
      dx[pos] = index_at(i);
    }
  });
  // Every bucket that fits a core's cache finished there, through room of
  // the range's own.
  platform::parallel_for_ranges(0, buckets, 1, [&](std::size_t v_lo, std::size_t v_hi) {
    UninitVector<std::int64_t> tk;
    UninitVector<Index> ti;
    for (std::size_t v = v_lo; v < v_hi; ++v) {
      const std::size_t s = bucket_start[v];
      const std::size_t len = bucket_start[v + 1] - s;
      if (len < 2 || len > LOCAL_MAX) {
        continue;
      }
      if (tk.size() < len) {
        tk.resize(len);
        ti.resize(len);
      }
      sort_local(dk + s, dx + s, tk.data(), ti.data(), len,
                 base + (static_cast<std::uint64_t>(v) << shift), shift);
    }
  });
  if (bits == 0) {
    return;  // one key: the indices ascend already
  }
  for (std::size_t v = 0; v < buckets; ++v) {
    const std::size_t s = bucket_start[v];
    const std::size_t len = bucket_start[v + 1] - s;
    if (len > LOCAL_MAX) {
      sort_key_index_pairs(dst_keys.subspan(s, len), dst_idx.subspan(s, len), false);
    }
  }
}

}  // namespace native
