// The dispatchers of every multi-key group-by over hash partitions, generic
// over the aggregator state and the value type: partition order without row
// ids, first-seen order with each position's row id carried through the
// scatter, the 32- or 64-bit row limit, and the permutation by first row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "aggregation/aggregators.hpp"
#include "platform/expected.hpp"
#include "platform/fatal.hpp"
#include "radix_groupby/dispatch.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/few_groups.hpp"
#include "radix_groupby/partition.hpp"

namespace native {

// The first key column whose length differs from n_rows, as the error text.
inline std::optional<std::string> key_column_length_mismatch(KeyColumns key_cols,
                                                             std::uint64_t n_rows) {
  for (std::size_t i = 0; i < key_cols.size(); ++i) {
    if (key_cols[i].size() != n_rows) {
      return platform::format_message("Key column {} has length {}, expected {}",
                                      static_cast<std::uint64_t>(i),
                                      static_cast<std::uint64_t>(key_cols[i].size()), n_rows);
    }
  }
  return std::nullopt;
}

// Partition order up to the concatenation: the length check, with
// `ZeroRowResult` no group at once for zero rows, then the row hashes, the
// scatter into partition order and one kernel per partition. The values in
// partition order are released before returning; the partitioned key
// columns stay with the groups for the concatenation.
template <class State, class V, bool ZeroRowResult>
platform::Expected<PartitionedGroups<typename State::Out>> radix_groupby_partition_run(
    KeyColumns key_cols, std::span<const V> values) {
  using Out = typename State::Out;
  const std::uint64_t n_rows = values.size();
  if (auto error = key_column_length_mismatch(key_cols, n_rows)) {
    return std::move(*error);
  }
  PartitionedGroups<Out> out;
  out.n_keys = key_cols.size();
  if constexpr (ZeroRowResult) {
    if (n_rows == 0) {
      return out;
    }
  }
  with_key_type(key_cols.size(), [&]<class Key>() {
    if (auto few = aggregate_few_tuples<Key, State, V>(key_cols, values)) {
      out = few_as_partitioned(std::move(*few));
      return;
    }
    PartitionedColumns<V> rows =
        partition_columns<Key, V>(key_cols, values, state_reads_value<State>, false);
    {
      const std::vector<std::span<const std::int64_t>> partitioned_keys = rows.key_views();
      std::vector<std::int64_t*> key_words;
      for (auto& column : rows.keys) {
        key_words.push_back(column.data());
      }
      const PartitionContext<V> ctx{rows.offsets, partitioned_keys, rows.values};
      out.parts = run_partitions_compacted_of<Key, State, V>(ctx, rows.packing, key_words);
    }
    // The values have been read for the last time; the keys of the groups
    // stay, compacted, for the concatenation.
    decltype(rows.values)().swap(rows.values);
    out.offsets = std::move(rows.offsets);
    out.keys = std::move(rows.keys);
    out.packing = std::move(rows.packing);
    out.keys_compacted = true;
  });
  return out;
}

template <Agg A, class V>
platform::Expected<PartitionedGroups<ResultType<A, V>>> radix_groupby_dispatch_deferred(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values) {
  using State = StateFor<A, V>;
  static_assert(std::is_same_v<typename State::Out, ResultType<A, V>>);
  return radix_groupby_partition_run<State, V, !has_size_floor(A)>(key_cols, values);
}

template <Agg A, class V>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values) {
  auto run = radix_groupby_dispatch_deferred<A, V>(key_cols, values);
  if (auto* error = std::get_if<std::string>(&run)) {
    return std::move(*error);
  }
  return collect_partitioned_groups(std::move(std::get<0>(run)));
}

// First-seen order up to the final arrays: the length check, with
// `ZeroRowResult` no group at once for zero rows, the row limit of RowId,
// then the scatter (with each position's row id), one kernel per partition,
// each followed by moving its groups' first row ids to the front of the
// partition and writing their value bits over the first key word column
// (no first position and no per-group value outlives its kernel), and the
// collection of every group's value and first row in partition order; the
// values and other key words are released as soon as the kernels are
// done, the groups sorted by first row. The row ids are
// carried 64 bits wide whatever RowId: only the limit differs.
template <class State, class V, class RowId, bool ZeroRowResult>
platform::Expected<FirstSeenGroups<typename State::Out>> radix_groupby_firstseen_run(
    KeyColumns key_cols, std::span<const V> values) {
  using Out = typename State::Out;
  const std::uint64_t n_rows = values.size();
  if (auto error = key_column_length_mismatch(key_cols, n_rows)) {
    return std::move(*error);
  }
  FirstSeenGroups<Out> out;
  out.n_keys = key_cols.size();
  if constexpr (ZeroRowResult) {
    if (n_rows == 0) {
      return out;
    }
  }
  if (auto error = row_limit_error<RowId>(n_rows)) {
    return std::move(*error);
  }
  with_key_type(key_cols.size(), [&]<class Key>() {
    if (auto few = aggregate_few_tuples<Key, State, V>(key_cols, values)) {
      out = few_as_first_seen(std::move(*few));
      return;
    }
    PartitionedColumns<V> rows =
        partition_columns<Key, V>(key_cols, values, state_reads_value<State>, true);
    // The groups' value bits go over the first key word column; without
    // key columns (every row one group) into a column of their own.
    platform::ScratchVector<std::int64_t> own_words;
    if (rows.keys.empty()) {
      own_words.resize(static_cast<std::size_t>(rows.offsets.back()));
    }
    const std::span<std::int64_t> value_words =
        rows.keys.empty() ? std::span<std::int64_t>(own_words)
                          : std::span<std::int64_t>(rows.keys.front());
    std::vector<std::uint64_t> counts;
    {
      const std::vector<std::span<const std::int64_t>> partitioned_keys = rows.key_views();
      const PartitionContext<V> ctx{rows.offsets, partitioned_keys, rows.values};
      counts = run_first_seen_partitions_of<Key, State, V>(
          ctx, rows.packing, std::span<std::uint64_t>(rows.row_ids), value_words);
    }
    // The values and every key word column but the first, which now holds
    // the groups' value bits, have been read for the last time. No key
    // words are collected: the keys are read back from the input at the
    // first rows.
    if (rows.keys.size() > 1) {
      rows.keys.resize(1);
    }
    decltype(rows.values)().swap(rows.values);
    out = collect_first_seen_groups<Out>(counts, rows.offsets, value_words, rows.row_ids,
                                         out.n_keys);
  });
  return out;
}

template <Agg A, class V, class RowId>
platform::Expected<FirstSeenGroups<ResultType<A, V>>> radix_groupby_dispatch_firstseen_deferred(
    KeyColumns key_cols, std::span<const V> values) {
  using State = StateFor<A, V>;
  static_assert(std::is_same_v<typename State::Out, ResultType<A, V>>);
  return radix_groupby_firstseen_run<State, V, RowId, !has_size_floor(A)>(key_cols, values);
}

template <Agg A, class V>
platform::Expected<FirstSeenGroups<ResultType<A, V>>> radix_groupby_dispatch_firstseen_deferred_u32(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values) {
  return radix_groupby_dispatch_firstseen_deferred<A, V, std::uint32_t>(key_cols, values);
}

template <Agg A, class V>
platform::Expected<FirstSeenGroups<ResultType<A, V>>> radix_groupby_dispatch_firstseen_deferred_u64(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values) {
  return radix_groupby_dispatch_firstseen_deferred<A, V, std::uint64_t>(key_cols, values);
}

// First-seen order as a result: the groups above, then their keys read at
// the first rows.
template <Agg A, class V, class RowId>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch_firstseen(
    KeyColumns key_cols, std::span<const V> values) {
  auto run = radix_groupby_dispatch_firstseen_deferred<A, V, RowId>(key_cols, values);
  if (auto* error = std::get_if<std::string>(&run)) {
    return std::move(*error);
  }
  return first_seen_result(std::get<0>(std::move(run)), key_cols);
}

template <Agg A, class V>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch_firstseen_u32(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values) {
  return radix_groupby_dispatch_firstseen<A, V, std::uint32_t>(key_cols, values);
}

template <Agg A, class V>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch_firstseen_u64(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values) {
  return radix_groupby_dispatch_firstseen<A, V, std::uint64_t>(key_cols, values);
}

}  // namespace native
