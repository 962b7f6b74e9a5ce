// The runs of equal first keys that a sort by key tuple leaves after one
// stable pass over the first key column: found in the sorted first keys and
// handed on to be sorted by the other columns, when they are rare enough
// for that to beat a pass per column.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/pool.hpp"

namespace native {

// Entries that share their first key with a neighbour, at most 1/RARE_RUNS
// of all, are sorted run by run.
inline constexpr std::size_t RARE_RUNS = 8;

// `first` holds the entries' first keys in ascending order. When at most
// 1/RARE_RUNS of the entries share theirs with a neighbour, calls
// sort_run(j, end) once for every run [j, end) of two or more equal first
// keys (runs in parallel, in ranges of `grain` entries from `parallel_min`
// entries on; a run may reach past its range, and `first` is only read)
// and returns true; otherwise calls nothing and returns false.
template <class SortRun>
bool sort_rare_runs_of_equal_first_keys(std::span<const std::uint64_t> first,
                                        std::size_t parallel_min, std::size_t grain,
                                        const SortRun& sort_run) {
  const std::size_t n = first.size();
  const auto for_ranges = [&](const auto& body) {
    if (n >= parallel_min) {
      platform::parallel_for_ranges(0, n, grain, body);
    } else {
      body(std::size_t{0}, n);
    }
  };
  std::atomic<std::size_t> tied{0};
  for_ranges([&](std::size_t lo, std::size_t hi) {
    std::size_t count = 0;
    for (std::size_t j = std::max<std::size_t>(lo, 1); j < hi; ++j) {
      count += first[j] == first[j - 1] ? 1 : 0;
    }
    tied.fetch_add(count, std::memory_order_relaxed);
  });
  if (tied.load() * RARE_RUNS > n) {
    return false;
  }
  for_ranges([&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      if ((j > 0 && first[j] == first[j - 1]) || j + 1 == n || first[j + 1] != first[j]) {
        continue;
      }
      std::size_t end = j + 2;
      while (end < n && first[end] == first[j]) {
        ++end;
      }
      sort_run(j, end);
    }
  });
  return true;
}

}  // namespace native
