// The partitioned engine: every key is hashed with the row hash, row ids are
// scattered stably into the 1024 hash partitions, each partition folds its
// rows in ascending row order into one state per key (nothing is ever
// merged), and the partitions are concatenated in partition order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "groupby/contract.hpp"
#include "groupby/partial_map.hpp"
#include "platform/expected.hpp"
#include "platform/fatal.hpp"
#include "platform/hash_map.hpp"
#include "platform/pool.hpp"
#include "radix_groupby/partition.hpp"

namespace native::groupby {

// The groups of one partition in the order of their first rows: keys[s],
// states[s] and first_seen[s] describe slot s; `index` maps a key to its slot.
template <class State, class RowId>
struct SingleKeyPartitionState {
  std::vector<std::int64_t> keys;
  std::vector<State> states;
  std::vector<RowId> first_seen;
  platform::HashMap<std::int64_t, RowId> index;
};

namespace detail {

// Rows ahead of the current one whose key and value are prefetched: the
// partition's rows are ascending but scattered over the whole input.
inline constexpr std::size_t PARTITION_PREFETCH_DISTANCE = 16;

template <class State, class V, class RowId>
SingleKeyPartitionState<State, RowId> fold_partition(std::span<const std::int64_t> keys,
                                                     std::span<const V> values,
                                                     const PartitionLayout& layout, std::size_t p) {
  using In = typename State::In;
  platform::check_invariant(p + 1 < layout.offsets.size(), "partition outside the layout offsets");
  const std::size_t start = layout.offsets[p];
  const std::size_t end = layout.offsets[p + 1];
  platform::check_invariant(start <= end && end <= layout.row_ids.size(),
                            "partition rows outside the layout row ids");
  SingleKeyPartitionState<State, RowId> part;
  const std::uint64_t* rows = layout.row_ids.data();
  const std::size_t n = keys.size();
  for (std::size_t i = start; i < end; ++i) {
    if (i + PARTITION_PREFETCH_DISTANCE < end) {
      const std::uint64_t ahead = rows[i + PARTITION_PREFETCH_DISTANCE];
      if (ahead < n) {
        __builtin_prefetch(keys.data() + ahead);
        __builtin_prefetch(values.data() + ahead);
      }
    }
    const std::uint64_t r = rows[i];
    platform::check_invariant(r < n && r < values.size(), "row index outside the input");
    const std::int64_t key = keys[r];
    const In x = static_cast<In>(values[r]);
    const RowId row = static_cast<RowId>(r);
    auto [it, inserted] = part.index.try_emplace(key, static_cast<RowId>(part.states.size()));
    if (inserted) {
      part.keys.push_back(key);
      part.states.push_back(State::from_first(x));
      part.first_seen.push_back(row);
    } else {
      const std::size_t s = it->second;
      platform::check_invariant(s < part.states.size() && s < part.first_seen.size(),
                                "partition slot outside its states");
      if (row < part.first_seen[s]) {
        part.first_seen[s] = row;
      }
      part.states[s].update(x);
    }
  }
  return part;
}

}  // namespace detail

// Checks (unequal lengths; with 32-bit row ids more than 4294967295 rows),
// then hash pass, stable scatter into the partitions and one parallel fold
// per partition. Zero rows give no partition state at all.
template <class State, class V, class RowId>
platform::Expected<std::vector<SingleKeyPartitionState<State, RowId>>>
build_partitioned_deterministic_firstseen_states(std::span<const std::int64_t> keys,
                                                 std::span<const V> values) {
  using Part = SingleKeyPartitionState<State, RowId>;
  if (auto e = check_inputs<RowId>(keys.size(), values.size())) {
    return std::move(*e);
  }
  const std::size_t n = keys.size();
  if (n == 0) {
    return std::vector<Part>{};
  }
  // The row hash of the one key column and the stable scatter of the row
  // ids by its low 10 bits, in one pass pair that keeps only each row's
  // partition between them.
  const KeyColumn column = keys;
  PartitionLayout layout = partition_rows_by_hash<FixedKey<1>>(KeyColumns(&column, 1), n);
  const std::size_t n_parts = layout.num_partitions();
  std::vector<Part> parts = platform::collect_exactly(n_parts, [&](std::size_t p) {
    return detail::fold_partition<State, V, RowId>(keys, values, layout, p);
  });
  return parts;
}

// Concatenates the partitions in partition order into keys, finalized values
// and first rows; partitions are copied out and finalized in parallel into
// disjoint ranges, each freed as soon as its groups are out.
template <class State, class RowId>
FirstSeenResult<typename State::Out, RowId> materialize_partitioned_deterministic_firstseen_states(
    std::vector<SingleKeyPartitionState<State, RowId>> parts) {
  using Out = typename State::Out;
  const std::size_t n_parts = parts.size();
  std::vector<std::size_t> offsets(n_parts + 1, 0);
  for (std::size_t p = 0; p < n_parts; ++p) {
    offsets[p + 1] = offsets[p] + parts[p].states.size();
  }
  const std::size_t g = offsets[n_parts];
  if (g >= (std::size_t{1} << 60)) {
    platform::fatal("capacity overflow");
  }
  FirstSeenResult<Out, RowId> out;
  if (g == 0) {
    return out;
  }
  out.result.keys.resize(g);
  out.result.values.resize(g);
  out.first_rows.resize(g);
  std::int64_t* keys = out.result.keys.data();
  Out* values = out.result.values.data();
  RowId* first_rows = out.first_rows.data();
  platform::parallel_for_each_index(0, n_parts, [&](std::size_t p) {
    SingleKeyPartitionState<State, RowId> part(std::move(parts[p]));
    const std::size_t base = offsets[p];
    const std::size_t len = part.states.size();
    platform::check_invariant(part.keys.size() == len && part.first_seen.size() == len,
                              "partition vectors differ in length");
    for (std::size_t s = 0; s < len; ++s) {
      keys[base + s] = part.keys[s];
      values[base + s] = std::move(part.states[s]).finalize_owned();
      first_rows[base + s] = part.first_seen[s];
    }
  });
  return out;
}

}  // namespace native::groupby
