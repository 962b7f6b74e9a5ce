// The one dispatcher of every multi-key group-by over hash partitions, generic
// over the aggregator state, the value type and the row-id tracking. Partition
// order runs it without row ids; first-seen order runs it with 32- or 64-bit
// first rows and then reorders by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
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
#include "radix_groupby/order.hpp"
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

// One group-by: the length check; with `ZeroRowResult` the empty result at
// once for zero rows; the row limit of the row-id width; then, in the key
// type's arm, the row hashes and the scatter of the key columns (packed
// into fewer words per row when their value ranges allow) and values (and
// with row-id tracking the row ids) into partition order, one kernel per
// partition and the concatenation in partition order, which reads the
// groups' keys from the partitioned columns before they are released. The
// packed form gives the same groups in the same order with the same values:
// only what the kernels compare changes.
template <class State, class V, class RowId, bool ZeroRowResult>
platform::Expected<CollectedGroups<typename State::Out, RowId>> radix_groupby_partitioned(
    KeyColumns key_cols, std::span<const V> values) {
  using Out = typename State::Out;
  const std::uint64_t n_rows = values.size();
  if (auto error = key_column_length_mismatch(key_cols, n_rows)) {
    return std::move(*error);
  }
  if constexpr (ZeroRowResult) {
    if (n_rows == 0) {
      CollectedGroups<Out, RowId> empty;
      empty.result.n_keys = key_cols.size();
      return empty;
    }
  }
  if (auto error = row_limit_error<RowId>(n_rows)) {
    return std::move(*error);
  }
  return with_key_type(key_cols.size(), [&]<class Key>() {
    if (auto few = aggregate_few_groups<Key, State, V>(key_cols, values)) {
      return platform::Expected<CollectedGroups<Out, RowId>>(
          collect_few_groups<Out, RowId>(std::move(*few)));
    }
    const PartitionedColumns<V> rows = partition_columns<Key, V>(
        key_cols, values, state_reads_value<State>, tracks_first_rows<RowId>);
    const std::vector<std::span<const std::int64_t>> partitioned_keys = rows.key_views();
    const PartitionContext<V> ctx{rows.offsets, partitioned_keys, rows.values};
    std::vector<PartitionGroups<Out>> parts = run_partitions_of<Key, State, V>(ctx, rows.packing);
    return platform::Expected<CollectedGroups<Out, RowId>>(concat_partition_groups<Key, Out, RowId>(
        std::move(parts), rows.offsets, partitioned_keys, rows.row_ids, key_cols.size(),
        rows.packing ? &*rows.packing : nullptr));
  });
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
    if (auto few = aggregate_few_groups<Key, State, V>(key_cols, values)) {
      out = few_as_partitioned(std::move(*few));
      return;
    }
    PartitionedColumns<V> rows =
        partition_columns<Key, V>(key_cols, values, state_reads_value<State>, false);
    {
      const std::vector<std::span<const std::int64_t>> partitioned_keys = rows.key_views();
      const PartitionContext<V> ctx{rows.offsets, partitioned_keys, rows.values};
      out.parts = run_partitions_of<Key, State, V>(ctx, rows.packing);
    }
    out.offsets = std::move(rows.offsets);
    out.keys = std::move(rows.keys);
    out.packing = std::move(rows.packing);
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

// First-seen order: the generic group-by with first rows of width RowId,
// then the reorder by them, eager or left pending by the result's size. The
// first rows are released with the collection, once the reorder has read
// them.
template <Agg A, class V, class RowId>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch_firstseen(
    KeyColumns key_cols, std::span<const V> values) {
  using State = StateFor<A, V>;
  static_assert(std::is_same_v<typename State::Out, ResultType<A, V>>);
  auto run = radix_groupby_partitioned<State, V, RowId, !has_size_floor(A)>(key_cols, values);
  if (auto* error = std::get_if<std::string>(&run)) {
    return std::move(*error);
  }
  CollectedGroups<ResultType<A, V>, RowId> collected = std::get<0>(std::move(run));
  const std::span<const RowId> first_rows(collected.first_seen_rows);
  if constexpr (std::is_same_v<RowId, std::uint32_t>) {
    reorder_result_by_first_seen_u32(collected.result, first_rows);
  } else {
    reorder_result_by_first_seen_u64(collected.result, first_rows);
  }
  return std::move(collected.result);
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
