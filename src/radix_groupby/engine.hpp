// The multi-key group-by over hash partitions: the types its stages hand on
// and the declarations of the stages that do not depend on the aggregation.
//
// One call runs: the key-column length check, the row-hash pass and the
// stable scatter into NUM_PARTITIONS partitions (per key type, in
// partition.hpp), one kernel
// per partition in parallel (per key type, aggregator state, value type and
// row-id tracking), and the concatenation of the partition results in
// partition order (per key type, result type and row-id tracking).
//
// Row-id tracking is the one switch between partition order and first-seen
// order: with `NoRowIds` a kernel keeps only each group's state; with
// std::uint32_t or std::uint64_t it also keeps each group's first row, and the
// concatenation hands those rows on beside the result for the reorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "radix_groupby/keys.hpp"
#include "radix_groupby/partition.hpp"
#include "radix_groupby/result.hpp"

namespace native {

// Row-id tracking off: partition order.
struct NoRowIds {};

template <class RowId>
inline constexpr bool tracks_first_rows = !std::is_same_v<RowId, NoRowIds>;

// What every kernel of one call reads, shared and read-only: the partition
// layout, the key columns (exactly N for a FixedKey<N> kernel, all of them
// for a CompositeKey kernel) and the values.
template <class V>
struct PartitionContext {
  std::span<const std::uint64_t> offsets;
  std::span<const std::uint64_t> row_ids;
  KeyColumns key_cols;
  std::span<const V> values;
};

// One kernel's groups: (key, finalized value) pairs in the iteration order of
// the partition's hash map; each key occurs in no other partition.
template <class Key, class Out>
using PartitionGroups = std::vector<std::pair<Key, Out>>;

// The same with each group's first row, entry i belonging to groups[i].
template <class Key, class Out, class RowId>
struct FirstSeenPartitionGroups {
  PartitionGroups<Key, Out> groups;
  std::vector<RowId> first_seen;
};

template <class Key, class Out, class RowId>
using KernelOutput = std::conditional_t<tracks_first_rows<RowId>,
                                        FirstSeenPartitionGroups<Key, Out, RowId>,
                                        PartitionGroups<Key, Out>>;

// The concatenated groups of a call, and with row-id tracking their first
// rows in the same order.
template <class Out, class RowId>
struct CollectedGroups {
  MultiGroupByResult<Out> result;
  std::conditional_t<tracks_first_rows<RowId>, std::vector<RowId>, NoRowIds> first_seen_rows{};
};

// The partition run: aggregate_partition for every partition 0..1023 in
// parallel, result p in slot p; exactly NUM_PARTITIONS results or fatal.
template <class Key, class State, class V, class RowId>
std::vector<KernelOutput<Key, typename State::Out, RowId>> run_partitions(
    const PartitionContext<V>& ctx);

// Joins the partition results in partition order 0..1023, each partition's
// groups in its own order, into one result with `n_keys` words per group,
// releasing every partition's storage. The sizes are checked before any
// allocation; one beyond the address space throws std::bad_alloc. A partition
// whose vectors disagree in length, or a key whose width is not `n_keys`, is
// a broken invariant (fatal). Instantiated per key type, result type and
// row-id tracking.
template <class Key, class Out, class RowId>
CollectedGroups<Out, RowId> concat_partition_groups(
    std::vector<KernelOutput<Key, Out, RowId>>&& parts, std::uint64_t n_keys);

}  // namespace native
