// The smallest and the largest value of each of N key columns, over some
// rows or, in parallel, over all of them: the bounds that decide whether a
// key's slot can be its distance from the smallest key.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "platform/pool.hpp"
#include "radix_sort/chunking.hpp"

namespace native {

// Column ranges (min, max) of rows [lo, hi), narrowing mn / mx. Four rows
// at a time into four pairs of bounds: with one pair, each row's compare
// and select wait on the row before (one core, 10^7 keys: 6.7 ms).
template <std::size_t N>
void narrow_ranges(const std::array<const std::int64_t*, N>& cols, std::size_t lo,
                   std::size_t hi, std::array<std::int64_t, N>& mn,
                   std::array<std::int64_t, N>& mx) noexcept {
  constexpr std::size_t LANES = 4;
  for (std::size_t c = 0; c < N; ++c) {
    std::int64_t a[LANES];
    std::int64_t b[LANES];
    for (std::size_t j = 0; j < LANES; ++j) {
      a[j] = mn[c];
      b[j] = mx[c];
    }
    const std::int64_t* col = cols[c];
    std::size_t r = lo;
    for (; r + LANES <= hi; r += LANES) {
      for (std::size_t j = 0; j < LANES; ++j) {
        a[j] = std::min(a[j], col[r + j]);
        b[j] = std::max(b[j], col[r + j]);
      }
    }
    for (; r < hi; ++r) {
      a[0] = std::min(a[0], col[r]);
      b[0] = std::max(b[0], col[r]);
    }
    for (std::size_t j = 1; j < LANES; ++j) {
      a[0] = std::min(a[0], a[j]);
      b[0] = std::max(b[0], b[j]);
    }
    mn[c] = a[0];
    mx[c] = b[0];
  }
}

// The columns' ranges over all n rows (n >= 1), the chunks of `chunks`
// narrowed in parallel.
template <std::size_t N>
std::pair<std::array<std::int64_t, N>, std::array<std::int64_t, N>> column_ranges(
    const std::array<const std::int64_t*, N>& cols, std::size_t n, const ChunkPlan& chunks) {
  std::vector<std::array<std::int64_t, N>> chunk_min(chunks.count);
  std::vector<std::array<std::int64_t, N>> chunk_max(chunks.count);
  platform::parallel_for_each_index(0, chunks.count, [&](std::size_t c) {
    chunk_min[c].fill(std::numeric_limits<std::int64_t>::max());
    chunk_max[c].fill(std::numeric_limits<std::int64_t>::min());
    narrow_ranges<N>(cols, chunks.begin(c), chunks.end(c, n), chunk_min[c], chunk_max[c]);
  });
  std::array<std::int64_t, N> mn = chunk_min[0];
  std::array<std::int64_t, N> mx = chunk_max[0];
  for (std::size_t c = 1; c < chunks.count; ++c) {
    for (std::size_t k = 0; k < N; ++k) {
      mn[k] = std::min(mn[k], chunk_min[c][k]);
      mx[k] = std::max(mx[k], chunk_max[c][k]);
    }
  }
  return {mn, mx};
}

}  // namespace native
