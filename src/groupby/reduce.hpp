// The pairwise reduce of the deterministic chunk engine: level after level,
// an odd last map set aside, pairs (0, 1), (2, 3), ... merged in parallel,
// right into left, the merged maps in pair order followed by the set-aside
// one forming the next level. The tree follows from the number of maps
// alone, and every merge folds the map of later chunks into the map of
// earlier chunks.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "groupby/partial_map.hpp"
#include "platform/fatal.hpp"
#include "platform/pool.hpp"

namespace native::groupby {

// Chunk maps split into buckets: maps[c][b] is the sub-map of bucket b of
// chunk c; every chunk has the same number of buckets.
template <class State, class RowId>
using BucketedMaps = std::vector<std::vector<PartialMap<State, RowId>>>;

namespace detail {

inline void check_write_count(std::size_t expected, std::size_t got) {
  if (expected != got) {
    platform::fatal(
        platform::format_message("expected {} total writes, but got {}", expected, got));
  }
}

}  // namespace detail

// Reduces every bucket through the pairwise tree over the chunk index and
// returns the final sub-map of each bucket. No chunks gives `n_buckets` new
// empty maps.
template <class State, class RowId>
std::vector<PartialMap<State, RowId>> reduce_bucketed_maps_pairwise(BucketedMaps<State, RowId> maps,
                                                                    std::size_t n_buckets) {
  using Map = PartialMap<State, RowId>;
  std::size_t m = maps.size();
  if (m == 0) {
    std::vector<Map> out;
    out.reserve(n_buckets);
    for (std::size_t b = 0; b < n_buckets; ++b) {
      out.emplace_back();
    }
    return out;
  }
  for (const auto& chunk : maps) {
    platform::check_invariant(chunk.size() == n_buckets, "partial map has the wrong bucket count");
  }
  while (m > 1) {
    const std::size_t pairs = m / 2;
    const bool carry = (m % 2) != 0;
    const std::size_t items = pairs * n_buckets;
    std::atomic<std::size_t> merged{0};
    platform::parallel_for_each_index(0, items, [&](std::size_t i) {
      const std::size_t j = i / n_buckets;
      const std::size_t b = i % n_buckets;
      merge_partial_maps<State, RowId>(maps[2 * j][b], std::move(maps[2 * j + 1][b]));
      merged.fetch_add(1, std::memory_order_relaxed);
    });
    detail::check_write_count(items, merged.load());
    // Next level: merged maps in pair order, then the carry.
    for (std::size_t j = 1; j < pairs; ++j) {
      maps[j] = std::move(maps[2 * j]);
    }
    if (carry) {
      maps[pairs] = std::move(maps[m - 1]);
    }
    m = pairs + (carry ? 1 : 0);
    maps.resize(m);
  }
  platform::check_invariant(!maps.empty(), "non-empty partial maps must produce one map");
  return std::move(maps[0]);
}

// The Part's reduce of whole chunk maps, in chunk order, to one map: none
// gives a new empty map, one is returned as it is.
template <class State, class RowId>
PartialMap<State, RowId> reduce_partial_maps_pairwise(std::vector<PartialMap<State, RowId>> maps) {
  BucketedMaps<State, RowId> wrapped;
  wrapped.reserve(maps.size());
  for (auto& m : maps) {
    wrapped.emplace_back();
    wrapped.back().push_back(std::move(m));
  }
  maps.clear();
  auto finals = reduce_bucketed_maps_pairwise<State, RowId>(std::move(wrapped), 1);
  return std::move(finals[0]);
}

// For states whose merged value does not depend on how partial states are
// grouped (exact aggregations and the median, which depends only on the
// multiset of values): each bucket folds its chunk maps left to right into
// chunk 0's map, buckets in parallel. Every merge still takes later rows
// into earlier ones.
template <class State, class RowId>
std::vector<PartialMap<State, RowId>> reduce_bucketed_maps_in_chain(BucketedMaps<State, RowId> maps,
                                                                    std::size_t n_buckets) {
  if (maps.size() <= 1) {
    return reduce_bucketed_maps_pairwise<State, RowId>(std::move(maps), n_buckets);
  }
  for (const auto& chunk : maps) {
    platform::check_invariant(chunk.size() == n_buckets, "partial map has the wrong bucket count");
  }
  std::atomic<std::size_t> done{0};
  platform::parallel_for_each_index(0, n_buckets, [&](std::size_t b) {
    for (std::size_t c = 1; c < maps.size(); ++c) {
      merge_partial_maps<State, RowId>(maps[0][b], std::move(maps[c][b]));
    }
    done.fetch_add(1, std::memory_order_relaxed);
  });
  detail::check_write_count(n_buckets, done.load());
  return std::move(maps[0]);
}

}  // namespace native::groupby
