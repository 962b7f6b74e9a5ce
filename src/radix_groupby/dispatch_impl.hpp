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
#include "radix_groupby/partition.hpp"

namespace native {

// The row limit that a row-id width imposes: first rows must fit the width.
template <class RowId>
struct RowIdLimit {
  static constexpr bool limited = false;
};
template <>
struct RowIdLimit<std::uint32_t> {
  static constexpr bool limited = true;
  static constexpr std::uint64_t max_rows = std::numeric_limits<std::uint32_t>::max();
  static constexpr const char* message = "idx32 kernel requires n_rows <= u32::MAX";
};

// Calls f.template operator()<Key>() with the key type of the arm that the
// key-column count selects: FixedKey<N> for N = 1 to 10, CompositeKey for any
// other count.
template <class F>
decltype(auto) with_key_type(std::size_t n_key_cols, F&& f) {
  switch (n_key_cols) {
    case 1: return f.template operator()<FixedKey<1>>();
    case 2: return f.template operator()<FixedKey<2>>();
    case 3: return f.template operator()<FixedKey<3>>();
    case 4: return f.template operator()<FixedKey<4>>();
    case 5: return f.template operator()<FixedKey<5>>();
    case 6: return f.template operator()<FixedKey<6>>();
    case 7: return f.template operator()<FixedKey<7>>();
    case 8: return f.template operator()<FixedKey<8>>();
    case 9: return f.template operator()<FixedKey<9>>();
    case 10: return f.template operator()<FixedKey<10>>();
    default: return f.template operator()<CompositeKey>();
  }
}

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
// into one word per row when their value ranges allow) and values (and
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
  if constexpr (RowIdLimit<RowId>::limited) {
    if (n_rows > RowIdLimit<RowId>::max_rows) {
      return std::string(RowIdLimit<RowId>::message);
    }
  }
  return with_key_type(key_cols.size(), [&]<class Key>() {
    const PartitionedColumns<V> rows = partition_columns<Key, V>(
        key_cols, values, state_reads_value<State>, tracks_first_rows<RowId>);
    const std::vector<std::span<const std::int64_t>> partitioned_keys = rows.key_views();
    const PartitionContext<V> ctx{rows.offsets, partitioned_keys, rows.values};
    // Packed keys are one word: the one-column kernel groups them.
    std::vector<PartitionGroups<Out>> parts = rows.packing
                                                  ? run_partitions<FixedKey<1>, State, V>(ctx)
                                                  : run_partitions<Key, State, V>(ctx);
    return platform::Expected<CollectedGroups<Out, RowId>>(concat_partition_groups<Key, Out, RowId>(
        std::move(parts), rows.offsets, partitioned_keys, rows.row_ids, key_cols.size(),
        rows.packing ? &*rows.packing : nullptr));
  });
}

template <Agg A, class V>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values) {
  using State = StateFor<A, V>;
  static_assert(std::is_same_v<typename State::Out, ResultType<A, V>>);
  auto run = radix_groupby_partitioned<State, V, NoRowIds, !has_size_floor(A)>(key_cols, values);
  if (auto* error = std::get_if<std::string>(&run)) {
    return std::move(*error);
  }
  return std::move(std::get<0>(run).result);
}

}  // namespace native
