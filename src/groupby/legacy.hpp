// The chunked merge engine of the exact aggregations (min, max and count of
// f64 and i64 values; sum, mean and prod of i64 values): chunks sized by the
// thread count, one partial map per chunk, merged so that later rows always
// fold into earlier rows. Its values equal one pass in row order whatever the
// merge tree, so only the group order of its raw result varies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "groupby/buckets.hpp"
#include "groupby/chunks.hpp"
#include "groupby/contract.hpp"
#include "groupby/deterministic.hpp"
#include "groupby/few_keys.hpp"
#include "groupby/partitioned.hpp"
#include "platform/expected.hpp"
#include "platform/pool.hpp"

namespace native::groupby {

inline constexpr std::size_t LEGACY_MIN_CHUNK_ROWS = 10000;

// c = max(n / T, 10000), chunk i = rows [i c, min((i + 1) c, n)); bounds in
// 64-bit arithmetic.
inline std::vector<ChunkRange> plan_legacy_chunks(std::size_t n_rows, std::size_t threads) {
  const std::size_t t = std::max<std::size_t>(threads, 1);
  const std::size_t c = std::max(n_rows / t, LEGACY_MIN_CHUNK_ROWS);
  return build_chunk_ranges(n_rows, c);
}

// With many distinct keys the rows are grouped by hash partition and each
// key folded in one place in row order: for these exact aggregations that is
// the value of any merge tree. With few keys their states sit in arrays
// indexed by slot (few_keys.hpp).
template <class State, class V, class RowId>
FirstSeenResult<typename State::Out, RowId> run_legacy_chunks(std::span<const std::int64_t> keys,
                                                              std::span<const V> values) {
  const KeySample sample = sample_keys(keys);
  if (prefers_partitions(sample)) {
    return run_partitioned_into_result<State, V, RowId>(keys, values, groups_near_rows(sample));
  }
  if (auto few = run_few_keys_exact<State, V, RowId>(keys, values, sample)) {
    return std::move(*few);
  }
  const std::vector<ChunkRange> chunks = plan_legacy_chunks(keys.size(), platform::thread_count());
  const BucketSplit split = bucket_split_for(sample);
  auto maps = fold_chunks<State, RowId, V>(keys, values, chunks, split);
  auto finals = reduce_bucketed_maps_pairwise<State, RowId>(std::move(maps), split.count());
  return materialize_deterministic_firstseen_result<State, RowId>(std::move(finals));
}

// Engine order. Unequal lengths give "keys and values must have same length".
template <class State, class V>
platform::Expected<SingleGroupByResult<typename State::Out>> parallel_groupby(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  if (auto e = check_lengths(keys.size(), values.size())) {
    return std::move(*e);
  }
  return std::move(run_legacy_chunks<State, V, NoRowId>(keys, values).result);
}

// First-seen form: each group also keeps its smallest row index; the 32-bit
// form refuses more than 4294967295 rows (after the length test).
template <class State, class V, class RowId>
platform::Expected<FirstSeenResult<typename State::Out, RowId>> parallel_groupby_firstseen(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  if (auto e = check_inputs<RowId>(keys.size(), values.size())) {
    return std::move(*e);
  }
  return run_legacy_chunks<State, V, RowId>(keys, values);
}

template <class State, class V>
platform::Expected<FirstSeenResult<typename State::Out, std::uint32_t>>
parallel_groupby_firstseen_u32(std::span<const std::int64_t> keys, std::span<const V> values) {
  return parallel_groupby_firstseen<State, V, std::uint32_t>(keys, values);
}

template <class State, class V>
platform::Expected<FirstSeenResult<typename State::Out, std::uint64_t>>
parallel_groupby_firstseen_u64(std::span<const std::int64_t> keys, std::span<const V> values) {
  return parallel_groupby_firstseen<State, V, std::uint64_t>(keys, values);
}

}  // namespace native::groupby
