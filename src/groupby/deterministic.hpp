// The deterministic chunk engine: each chunk of the row-count-fixed plan is
// folded in row order into a partial map of its own (kept as bucketed
// sub-maps, see buckets.hpp), the maps go through the pairwise tree, and the
// final maps are drained into keys, finalized values and, on first-seen
// paths, first rows. With many distinct keys the same values come from the
// rows grouped by partition, each key's chunk states combined through the
// same tree inside its partition (partitioned.hpp); with few keys from
// arrays of states indexed by slot (few_keys.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "groupby/buckets.hpp"
#include "groupby/chunks.hpp"
#include "groupby/contract.hpp"
#include "groupby/few_keys.hpp"
#include "groupby/few_keys_grouped.hpp"
#include "groupby/partial_map.hpp"
#include "groupby/partitioned.hpp"
#include "groupby/profile.hpp"
#include "groupby/reduce.hpp"
#include "platform/fatal.hpp"
#include "platform/pool.hpp"

namespace native::groupby {

// Folds rows [range.start, range.end) in ascending order into one fresh map
// per bucket. A range outside either input is a broken invariant.
template <class State, class RowId, class V>
std::vector<PartialMap<State, RowId>> fold_chunk(std::span<const std::int64_t> keys,
                                                 std::span<const V> values, ChunkRange range,
                                                 const BucketSplit& split) {
  platform::check_invariant(
      range.start <= range.end && range.end <= keys.size() && range.end <= values.size(),
      "chunk range outside the input");
  std::vector<PartialMap<State, RowId>> maps;
  const std::size_t n_buckets = split.count();
  maps.reserve(n_buckets);
  for (std::size_t b = 0; b < n_buckets; ++b) {
    maps.emplace_back();
  }
  const std::int64_t* k = keys.data();
  const V* v = values.data();
  if (n_buckets == 1) {
    auto& map = maps[0];
    for (std::size_t r = range.start; r < range.end; ++r) {
      fold_row<State, RowId>(map, k[r], v[r], r);
    }
  } else {
    for (std::size_t r = range.start; r < range.end; ++r) {
      fold_row<State, RowId>(maps[split.of(k[r])], k[r], v[r], r);
    }
  }
  return maps;
}

// One parallel loop over the chunk list, one bucketed map per chunk, in chunk
// order; a count other than one per chunk aborts.
template <class State, class RowId, class V>
BucketedMaps<State, RowId> fold_chunks(std::span<const std::int64_t> keys,
                                       std::span<const V> values,
                                       const std::vector<ChunkRange>& chunks,
                                       const BucketSplit& split) {
  return platform::collect_exactly(chunks.size(), [&](std::size_t i) {
    return fold_chunk<State, RowId, V>(keys, values, chunks[i], split);
  });
}

template <class State, class RowId>
std::uint64_t count_groups(const BucketedMaps<State, RowId>& maps) {
  std::uint64_t total = 0;
  for (const auto& chunk : maps) {
    for (const auto& m : chunk) {
      total += m.size();
    }
  }
  return total;
}

template <class State, class RowId>
std::uint64_t count_groups(const std::vector<PartialMap<State, RowId>>& maps) {
  std::uint64_t total = 0;
  for (const auto& m : maps) {
    total += m.size();
  }
  return total;
}

// Drains the final maps (one per bucket) into keys, finalized values and, on
// first-seen paths, first rows, each vector exactly the group count long.
// Buckets follow each other in bucket order, each in its map's iteration
// order. Buckets drain in parallel into disjoint ranges; heavy finalizers run
// group by group in parallel.
template <class State, class RowId>
FirstSeenResult<typename State::Out, RowId> materialize_deterministic_firstseen_result(
    std::vector<PartialMap<State, RowId>> finals) {
  using Out = typename State::Out;
  using Value = MapValue<State, RowId>;
  const std::size_t n_buckets = finals.size();
  std::vector<std::size_t> offsets(n_buckets + 1, 0);
  for (std::size_t b = 0; b < n_buckets; ++b) {
    offsets[b + 1] = offsets[b] + finals[b].size();
  }
  const std::size_t g = offsets[n_buckets];
  if (g == 0) {
    return {};
  }
  FirstSeenResult<Out, RowId> out = sized_first_seen_result<Out, RowId>(g);
  std::int64_t* keys = out.result.keys.data();
  Out* values = out.result.values.data();
  RowId* first_rows = out.first_rows.data();

  if constexpr (finalize_is_heavy<State>) {
    std::vector<Value*> entries(g);
    std::vector<std::size_t> held(n_buckets, 0);
    platform::parallel_for_each_index(0, n_buckets, [&](std::size_t b) {
      std::size_t i = offsets[b];
      for (auto& kv : finals[b]) {
        keys[i] = kv.first;
        entries[i] = &kv.second;
        held[b] += state_of<State, RowId>(kv.second).kept_values.size();
        if constexpr (tracks_first_row<RowId>) {
          first_rows[i] = kv.second.first_row;
        }
        ++i;
      }
    });
    const std::size_t share = held_share(held);
    platform::parallel_for_each_index(0, g, [&](std::size_t i) {
      values[i] = finalize_group(std::move(state_of<State, RowId>(*entries[i])), share);
    });
    platform::parallel_for_each_index(0, n_buckets, [&](std::size_t b) {
      PartialMap<State, RowId> dropped(std::move(finals[b]));
    });
  } else {
    const auto drain_bucket = [&](std::size_t b) {
      std::size_t i = offsets[b];
      {
        PartialMap<State, RowId> map(std::move(finals[b]));
        for (auto& kv : map) {
          keys[i] = kv.first;
          values[i] = std::move(state_of<State, RowId>(kv.second)).finalize_owned();
          if constexpr (tracks_first_row<RowId>) {
            first_rows[i] = kv.second.first_row;
          }
          ++i;
        }
      }
    };
    if (n_buckets == 1) {
      drain_bucket(0);
    } else {
      platform::parallel_for_each_index(0, n_buckets, drain_bucket);
    }
  }
  return out;
}

// Reduce suited to the state: the exact pairwise tree where the grouping of
// partial states can change a value, a left-to-right chain per bucket for the
// median (whose value depends only on the multiset of held values and whose
// merges move data, so that each value is moved a bounded number of times).
template <class State, class RowId>
std::vector<PartialMap<State, RowId>> reduce_for_state(BucketedMaps<State, RowId> maps,
                                                       std::size_t n_buckets) {
  if constexpr (finalize_is_heavy<State>) {
    return reduce_bucketed_maps_in_chain<State, RowId>(std::move(maps), n_buckets);
  } else {
    return reduce_bucketed_maps_pairwise<State, RowId>(std::move(maps), n_buckets);
  }
}

// Median merges move values: enough buckets that the chain reduce and the
// drain have work for every thread.
template <class State>
inline constexpr unsigned min_bucket_bits = finalize_is_heavy<State> ? 6 : 0;

// Row ids wide enough for n rows where the path itself keeps none.
template <class RowId>
using RowIdOrNarrowest = std::conditional_t<tracks_first_row<RowId>, RowId, std::uint32_t>;

// The per-chunk partial maps, bucketed: fold, reduce, drain, each timed when
// `timings` is given, with the group counts.
template <class State, class V, class RowId>
FirstSeenResult<typename State::Out, RowId> run_partial_maps(std::span<const std::int64_t> keys,
                                                             std::span<const V> values,
                                                             const std::vector<ChunkRange>& chunks,
                                                             const BucketSplit& split,
                                                             ProfileTimings* timings) {
  PhaseTimer timer(timings != nullptr);
  auto maps = fold_chunks<State, RowId, V>(keys, values, chunks, split);
  if (timings != nullptr) {
    timings->local_build_s = timer.lap();
    timings->partial_group_total = count_groups<State, RowId>(maps);
    timer.restart();
  }
  auto finals = reduce_for_state<State, RowId>(std::move(maps), split.count());
  if (timings != nullptr) {
    timings->merge_s = timer.lap();
    timings->final_group_count = count_groups<State, RowId>(finals);
    timer.restart();
  }
  auto out = materialize_deterministic_firstseen_result<State, RowId>(std::move(finals));
  if (timings != nullptr) {
    timings->materialize_s = timer.lap();
  }
  return out;
}

// The same values through the rows grouped by partition, each key's chunk
// states combined by the pairwise tree inside its partition (for the median,
// whose value does not depend on the grouping, a plain fold), the groups
// written straight into the result with `into_result`. The merge is part of the build here:
// merge_s stays 0.0, and the partial group count is the number of
// (chunk, key) pairs, as the partial maps would hold. Ids are the row ids
// the fold reads, RowId itself on first-seen paths.
template <class State, class V, class RowId, class Ids>
FirstSeenResult<typename State::Out, RowId> run_chunk_tree_partitions(
    std::span<const std::int64_t> keys, std::span<const V> values, std::size_t chunk_rows,
    bool into_result, ProfileTimings* timings) {
  PhaseTimer timer(timings != nullptr);
  PartitionFoldCounts counts;
  FirstSeenResult<typename State::Out, RowId> out;
  if constexpr (finalize_is_heavy<State>) {
    out = fold_partitions_into_result<State, V, RowId, Ids>(
        keys, values, into_result,
        [](const auto& rows, std::size_t p) { return fold_partition<State, V, Ids>(rows, p); },
        &counts);
  } else {
    platform::check_invariant(keys.empty() || chunk_rows > 0, "chunk size must be non-zero");
    out = fold_partitions_into_result<State, V, RowId, Ids>(
        keys, values, into_result,
        [chunk_rows](const auto& rows, std::size_t p) {
          return fold_partition_with_chunk_tree<State, V, Ids>(rows, p, chunk_rows);
        },
        &counts);
  }
  if (timings != nullptr) {
    // Folds and writes of the groups are one phase; the gathering of a
    // result with fewer groups than rows is counted in it too.
    timings->local_build_s = timer.lap();
    timings->partial_group_total = counts.chunk_partials;
    timings->final_group_count = counts.groups;
    timings->merge_s = 0.0;
    timings->materialize_s = 0.0;
  }
  return out;
}

// The deterministic chunk engine's few-key forms, for keys the sample
// finds few: the chunk tree over arrays of states, or for the median each
// key's values grouped together and their median taken in place. nullopt
// when the sample calls for partitions or the forms decline the keys.
template <class State, class V, class RowId>
std::optional<FirstSeenResult<typename State::Out, RowId>> run_deterministic_few_keys(
    std::span<const std::int64_t> keys, std::span<const V> values,
    const std::vector<ChunkRange>& chunks, const KeySample& sample) {
  if (!chunks.empty() && prefers_partitions(sample)) {
    return std::nullopt;
  }
  if constexpr (finalize_is_heavy<State>) {
    return run_few_keys_grouped<State, V, RowId>(keys, values, sample, false);
  } else {
    return run_few_keys_chunk_tree<State, V, RowId>(keys, values, chunks, sample);
  }
}

// The deterministic chunk engine over a chunk list the caller has planned
// (and whose inputs it has checked), given the keys' sample; `few_tried`
// when its few-key forms have declined the keys already. With `timings`
// the phases are timed and the group counts recorded.
template <class State, class V, class RowId>
FirstSeenResult<typename State::Out, RowId> run_deterministic_chunks_sampled(
    std::span<const std::int64_t> keys, std::span<const V> values,
    const std::vector<ChunkRange>& chunks, const KeySample& sample, bool few_tried,
    ProfileTimings* timings) {
  if (!chunks.empty() && prefers_partitions(sample)) {
    const std::size_t chunk_rows = chunks.front().end - chunks.front().start;
    const bool into_result = groups_near_rows(sample);
    if constexpr (!tracks_first_row<RowId> && finalize_is_heavy<State>) {
      // A plain fold: no row id needed.
      return run_chunk_tree_partitions<State, V, RowId, NoRowId>(keys, values, chunk_rows,
                                                                into_result, timings);
    } else if constexpr (!tracks_first_row<RowId>) {
      if (keys.size() > IDX32_MAX_ROWS) {
        return run_chunk_tree_partitions<State, V, RowId, std::uint64_t>(keys, values, chunk_rows,
                                                                         into_result, timings);
      }
    }
    return run_chunk_tree_partitions<State, V, RowId, RowIdOrNarrowest<RowId>>(
        keys, values, chunk_rows, into_result, timings);
  }
  // Few keys: the few-key forms. Profiled runs keep the maps, whose partial
  // group counts they report.
  if (timings == nullptr && !few_tried) {
    if (auto few = run_deterministic_few_keys<State, V, RowId>(keys, values, chunks, sample)) {
      return std::move(*few);
    }
  }
  if constexpr (finalize_is_heavy<State>) {
    // The median depends only on the multiset of each group's values, so any
    // chunking gives it: one chunk per thread keeps the growth of the
    // per-chunk value lists and the number of merges small.
    const std::size_t threads = platform::thread_count();
    const std::size_t n = keys.size();
    const std::vector<ChunkRange> wide =
        build_chunk_ranges(n, std::max<std::size_t>(n / std::max<std::size_t>(threads, 1), 65536));
    return run_partial_maps<State, V, RowId>(
        keys, values, wide, bucket_split_for(sample, min_bucket_bits<State>), timings);
  }
  return run_partial_maps<State, V, RowId>(
      keys, values, chunks, bucket_split_for(sample, min_bucket_bits<State>), timings);
}

template <class State, class V, class RowId>
FirstSeenResult<typename State::Out, RowId> run_deterministic_chunks(
    std::span<const std::int64_t> keys, std::span<const V> values,
    const std::vector<ChunkRange>& chunks, ProfileTimings* timings = nullptr) {
  return run_deterministic_chunks_sampled<State, V, RowId>(keys, values, chunks,
                                                           sample_keys(keys), false, timings);
}

}  // namespace native::groupby
