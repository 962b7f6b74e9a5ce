// The multi-key group-by over hash partitions: the types its stages hand on
// and the declarations of the stages that do not depend on the aggregation.
//
// One call runs: the key-column length check, the row-hash pass and the
// stable scatter into NUM_PARTITIONS partitions, which copies the key
// columns and the values into partition order (per key type, in
// partition.hpp), one kernel per partition in parallel (per key type,
// aggregator state and value type), and the concatenation of the partition
// results in partition order (per key type, result type and row-id
// tracking).
//
// Row-id tracking is the one switch between partition order and first-seen
// order: with `NoRowIds` nothing but the keys and values is carried; with
// std::uint32_t or std::uint64_t the scatter also carries each position's
// row, and the concatenation hands each group's first row on beside the
// result for the reorder. The kernels are the same either way: each group's
// first row is its first position in the partition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "platform/scratch.hpp"
#include "radix_groupby/keys.hpp"
#include "radix_groupby/partition.hpp"
#include "radix_groupby/result.hpp"
#include "radix_sort/buffer.hpp"

namespace native {

// Row-id tracking off: partition order.
struct NoRowIds {};

template <class RowId>
inline constexpr bool tracks_first_rows = !std::is_same_v<RowId, NoRowIds>;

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

// The row limit's error text for n_rows under the row-id width, if any:
// 32-bit first rows refuse more than 4294967295 rows (every row index then
// fits); the other trackings have no limit.
template <class RowId>
std::optional<std::string> row_limit_error(std::uint64_t n_rows) {
  if constexpr (RowIdLimit<RowId>::limited) {
    if (n_rows > RowIdLimit<RowId>::max_rows) {
      return std::string(RowIdLimit<RowId>::message);
    }
  }
  return std::nullopt;
}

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

// Whether a state's kernel reads the values (the i64 count does not, so its
// values are not carried into partition order).
template <class State>
inline constexpr bool state_reads_value = !std::is_same_v<State, CountAggI64>;

// The rows of one call in partition order (the order of the layout's row
// ids): the key columns the kernels read, the values unless the
// aggregation ignores them, and with row-id tracking each position's row.
// When the key columns' value ranges fit in fewer words than there are
// columns (`packing`), `keys` holds one column of packed words per word of
// the packing instead, and the kernels group by them as a key of that many
// words. The columns are scratch storage (platform/scratch.hpp): they live
// only until the call's groups are written, and the next call takes the
// same resident pages again instead of fresh ones the kernel must zero.
template <class V>
struct PartitionedColumns {
  std::vector<std::uint64_t> offsets;  // NUM_PARTITIONS + 1, as in PartitionLayout
  std::vector<platform::ScratchVector<std::int64_t>> keys;
  std::optional<KeyPacking> packing;
  platform::ScratchVector<V> values;               // empty when not carried
  platform::ScratchVector<std::uint64_t> row_ids;  // empty without row-id tracking

  std::vector<std::span<const std::int64_t>> key_views() const {
    return std::vector<std::span<const std::int64_t>>(keys.begin(), keys.end());
  }
};

// Hashes the rows over the key type's columns and copies the first `width`
// key columns (the key type's width; all of them for CompositeKey), packed
// into as few words per row as their value ranges allow (one when they fit
// in one word, else several when fewer than the columns), the values when
// `with_values` and the row ids when `with_row_ids` into partition order.
// `allow_packing` false keeps the columns as they are (the tests compare the
// two forms). Every column must hold n = values.size() rows (the
// dispatcher's length check). Allocation failure throws std::bad_alloc.
template <class Key, class V>
PartitionedColumns<V> partition_columns(KeyColumns key_cols, std::span<const V> values,
                                        bool with_values, bool with_row_ids,
                                        bool allow_packing = true) {
  static_assert(sizeof(V) == 8 && std::is_trivially_copyable_v<V>);
  const std::size_t n = values.size();
  const std::size_t width = is_fixed_key_v<Key> ? fixed_key_width_v<Key> : key_cols.size();
  PartitionedColumns<V> out;
  PartitionPlan plan = plan_partitions_by_hash<Key>(key_cols, n, allow_packing && width >= 2);
  if (allow_packing) {
    out.packing = key_packing(plan.key_min, plan.key_max);
    if (!out.packing) {
      out.packing = key_packing_words(plan.key_min, plan.key_max);
    }
  }
  std::vector<WordColumnCopy> copies;
  copies.reserve(width + 1);
  std::vector<PackedKeyCopy> packed;
  if (out.packing) {
    const std::size_t words = out.packing->words();
    out.keys.resize(words);
    for (std::size_t w = 0; w < words; ++w) {
      out.keys[w].resize(n);
      packed.push_back(PackedKeyCopy{&*out.packing, key_cols.first(width), out.keys[w].data(),
                                     static_cast<std::uint32_t>(w)});
    }
  } else {
    out.keys.resize(width);
    for (std::size_t c = 0; c < width; ++c) {
      out.keys[c].resize(n);
      copies.push_back({key_cols[c].data(), out.keys[c].data()});
    }
  }
  if (with_values) {
    out.values.resize(n);
    copies.push_back({values.data(), out.values.data()});
  }
  if (with_row_ids) {
    out.row_ids.resize(n);
  }
  scatter_columns_by_plan(plan, copies, with_row_ids ? out.row_ids.data() : nullptr,
                          std::span<const PackedKeyCopy>(packed));
  out.offsets = std::move(plan.offsets);
  return out;
}

// What every kernel of one call reads, shared and read-only: the partition
// offsets, the key columns in partition order (exactly N for a FixedKey<N>
// kernel, all of them for a CompositeKey kernel) and the values in
// partition order (unread by the i64 count).
template <class V>
struct PartitionContext {
  std::span<const std::uint64_t> offsets;
  KeyColumns key_cols;
  std::span<const V> values;
};

// One kernel's groups, in the order of their first rows within the
// partition: `first[i]` is the position (counted from the partition's
// start) of group i's first row, `values[i]` its finalized value. The key
// and, with row-id tracking, the first row are read back at that position
// of the partitioned columns; each key occurs in no other partition.
template <class Out>
struct PartitionGroups {
  UninitVector<std::uint64_t> first;
  UninitVector<Out> values;

  std::size_t size() const noexcept { return values.size(); }
  bool empty() const noexcept { return values.empty(); }
};

// The concatenated groups of a call, and with row-id tracking their first
// rows in the same order.
template <class Out, class RowId>
struct CollectedGroups {
  MultiGroupByResult<Out> result;
  std::conditional_t<tracks_first_rows<RowId>, UninitVector<RowId>, NoRowIds> first_seen_rows{};
};

// A call's groups before the concatenation: the partition results and what
// the concatenation reads besides (the partition offsets and the
// partitioned key columns, or the columns of packed keys). Partition
// order can so write its groups straight into their final buffers, once
// their number is known.
template <class Out>
struct PartitionedGroups {
  std::vector<PartitionGroups<Out>> parts;  // NUM_PARTITIONS, or none at all for no group
  std::vector<std::uint64_t> offsets;
  std::vector<platform::ScratchVector<std::int64_t>> keys;
  std::optional<KeyPacking> packing;
  std::uint64_t n_keys = 0;
  // The key words of group i of partition p sit at offsets[p] + i, and the
  // partitions keep no first positions (run_partitions_compacted_of).
  bool keys_compacted = false;

  std::uint64_t n_groups() const noexcept {
    std::uint64_t total = 0;
    for (const auto& part : parts) {
      total += part.values.size();
    }
    return total;
  }
  std::vector<std::span<const std::int64_t>> key_views() const {
    return std::vector<std::span<const std::int64_t>>(keys.begin(), keys.end());
  }
};

// A first-seen call's groups before their final arrays, in first-seen
// order: each group's value (its bits) and its first row, the smallest row
// index of its key, ascending. A group's key is read back from the input
// key columns at its first row, so nothing of the partitioned key columns
// outlives the kernels. `Out` is the values' type. Both buffers are
// scratch storage: they take the blocks that the partitioned key columns and
// values gave back after the kernels, not fresh pages beside them.
template <class Out>
struct FirstSeenGroups {
  platform::ScratchVector<std::uint64_t> value_bits;
  platform::ScratchVector<std::uint64_t> first_rows;
  std::uint64_t n_keys = 0;

  std::uint64_t n_groups() const noexcept { return value_bits.size(); }
};

// Every group's value bits and first row, partition after partition, in
// each partition's own order, then both sorted by first row: the values and
// rows travel through the sort themselves, so no group is looked up out of
// order. The partitions are those of run_first_seen_partitions: partition
// p holds `counts[p]` groups, group i's value bits at
// value_words[offsets[p] + i] and its first row at row_ids[offsets[p] + i].
// A partition of more groups than rows, or counts, offsets or spans that do
// not fit together, is a broken invariant (fatal). The output sizes are
// checked before anything is allocated.
template <class Out>
FirstSeenGroups<Out> collect_first_seen_groups(std::span<const std::uint64_t> counts,
                                               std::span<const std::uint64_t> offsets,
                                               std::span<const std::int64_t> value_words,
                                               std::span<const std::uint64_t> row_ids,
                                               std::uint64_t n_keys);

// The groups written column by column: place i takes the value of the
// i-th group into values_out[i] and key_cols[c] at its first row into
// keys_out[c][i] (the first rows ascend with i, so each key column is read
// forward). One buffer of n_groups() entries per key column; key_cols are
// the call's input columns. Reads the groups only; parallel for many
// groups.
template <class Out>
void write_first_seen_groups(const FirstSeenGroups<Out>& groups, KeyColumns key_cols,
                             std::span<std::int64_t* const> keys_out, Out* values_out);

// The groups as a result in first-seen order (`order` absent), consuming
// them.
template <class Out>
MultiGroupByResult<Out> first_seen_result(FirstSeenGroups<Out>&& groups, KeyColumns key_cols);

// An order code of key tuples whose columns' value ranges fit one word
// together: column c's offset from min[c] at bit shift[c], column 0 in the
// highest bits, so that codes compare as their tuples do (signed, column 0
// first). One column of any range is its value with the sign bit flipped.
struct KeyOrderCode {
  std::vector<std::int64_t> min;
  std::vector<std::uint32_t> shift;
  std::vector<std::uint32_t> bits;

  std::size_t width() const noexcept { return min.size(); }
  std::uint64_t mask(std::size_t c) const noexcept {
    return bits[c] == 64 ? ~std::uint64_t{0}
                         : bits[c] == 0 ? 0 : (std::uint64_t{1} << bits[c]) - 1;
  }
  // Column c of the tuple of a code.
  std::int64_t column(std::uint64_t code, std::size_t c) const noexcept {
    const std::uint64_t offset = bits[c] == 0 ? 0 : (code >> shift[c]) & mask(c);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(min[c]) + offset);
  }
};

// The order code of a call's groups, if their keys have one: one key
// column, or packed columns (`packing`) whose ranges need 64 bits or fewer
// in all.
std::optional<KeyOrderCode> key_order_code(std::uint64_t n_keys, const KeyPacking* packing);

// A sorted call's groups before their final arrays, ascending by key
// tuple: each group's value (its bits) and the order code of its key.
template <class Out>
struct SortedGroups {
  std::vector<std::uint64_t> value_bits;
  std::vector<std::uint64_t> codes;
  KeyOrderCode code;
  std::uint64_t n_keys = 0;

  std::uint64_t n_groups() const noexcept { return value_bits.size(); }
};

// Partition-order groups whose keys have an order code (key_order_code of
// their packing), sorted by key tuple: value bits and codes travel through
// the sort by code together. Consumes the groups.
template <class Out>
SortedGroups<Out> sort_partitioned_groups(PartitionedGroups<Out>&& groups, KeyOrderCode code);

// The sorted groups written column by column (place i: the i-th group's
// value and key); one buffer of n_groups() entries per key column.
// Parallel for many groups.
template <class Out>
void write_sorted_groups(const SortedGroups<Out>& groups, std::span<std::int64_t* const> keys_out,
                         Out* values_out);

// A sorted call's groups whose keys have no order code and stand in plain
// (unpacked) partitioned key columns, ascending by key tuple: each group's
// value (its bits) and the position of its key words in those columns,
// which the groups keep (`keys`, one column per key) until their keys are
// written. No row-major copy of the keys is made.
template <class Out>
struct SortedPositionGroups {
  platform::ScratchVector<std::uint64_t> value_bits;
  platform::ScratchVector<std::uint64_t> positions;
  std::vector<platform::ScratchVector<std::int64_t>> keys;
  std::uint64_t n_keys = 0;

  std::uint64_t n_groups() const noexcept { return value_bits.size(); }
};

// Partition-order groups over plain key columns (no packing; fatal
// otherwise), sorted by key tuple: value bits and positions travel through
// stable radix passes over the key columns gathered at the positions, the
// first column first; when few groups share their first key only those
// runs are sorted further, else every column takes a pass, the last column
// first. Consumes the groups; their key columns move into the result.
template <class Out>
SortedPositionGroups<Out> sort_partitioned_groups_by_columns(PartitionedGroups<Out>&& groups);

// Those groups written column by column (place i: the i-th group's value,
// and its key read from the key columns at its position); one buffer of
// n_groups() entries per key column. Parallel for many groups.
template <class Out>
void write_sorted_position_groups(const SortedPositionGroups<Out>& groups,
                                  std::span<std::int64_t* const> keys_out, Out* values_out);

// The sorted groups as a result (`order` absent), consuming them.
template <class Out>
MultiGroupByResult<Out> sorted_result(SortedGroups<Out>&& groups);

// The concatenation of the groups into a result (partition order, `order`
// absent), consuming them. No group: the empty result with n_keys.
template <class Out>
MultiGroupByResult<Out> collect_partitioned_groups(PartitionedGroups<Out>&& groups);

// The same groups in the same order written column by column: group g's key
// in column c to keys_out[c][g], its value to values_out[g]; one buffer of
// n_groups() entries per key column. Consumes the groups; writes in
// parallel, allocates nothing of the output's size.
template <class Out>
void write_partitioned_groups(PartitionedGroups<Out>&& groups,
                              std::span<std::int64_t* const> keys_out, Out* values_out);

// Moves the ranges of every partition left to their place in the
// concatenation, in each of `columns` in place: partition p's
// starts[p + 1] - starts[p] entries at offsets[p] go to starts[p] (starts
// ascending from 0, no partition longer than its range, so that
// starts[p] <= offsets[p]). A destination may overlap sources of earlier
// partitions not moved yet, so the partitions move in batches of
// consecutive ones [a, b) whose destinations all end at or before the
// batch's first source (starts[b] <= offsets[a]), the batches one after
// the other and within one every partition and column in parallel. A
// partition already in its place (every one before it full) is skipped.
// Offsets and starts of different lengths, or a partition beyond its
// range, are broken invariants (fatal).
void move_partitions_left(std::span<std::int64_t* const> columns,
                          std::span<const std::uint64_t> offsets,
                          std::span<const std::uint64_t> starts);

// A partition-order result in storage of the scratch cache, ready to be
// adopted by the caller: one column of n_groups entries per key column and
// the values.
template <class Out>
struct PartitionOrderColumns {
  std::vector<platform::ScratchVector<std::int64_t>> keys;
  platform::ScratchVector<Out> values;
};

// The groups of write_partitioned_groups, consuming them. With the keys
// compacted and the groups at least half the rows, the partitioned key
// columns become the result's own: each partition's keys are moved left to
// their output place (move_partitions_left) and the columns cut to n_groups
// entries (their storage keeps its capacity; the caller may give the tail
// back). Packed keys: each word's column becomes the last key column packed
// into it, decoded in place once the word's other columns are decoded from
// it into new columns. Otherwise new columns are taken and the keys written
// into them.
// The values always go to a new vector, each partition's released once
// copied.
template <class Out>
PartitionOrderColumns<Out> partition_order_columns(PartitionedGroups<Out>&& groups);

// First-seen groups and sorted groups over plain key columns in columns of
// the same form, consuming the groups: the values first, then one key
// column after another (read as write_first_seen_groups and
// write_sorted_position_groups read them). Each storage the groups no
// longer need is given back before the next column is taken (the value
// bits; with the sorted groups each partitioned key column once read), so
// the columns take those blocks instead of fresh pages.
template <class Out>
PartitionOrderColumns<Out> first_seen_columns(FirstSeenGroups<Out>&& groups, KeyColumns key_cols);
template <class Out>
PartitionOrderColumns<Out> sorted_position_columns(SortedPositionGroups<Out>&& groups);

// The partition run: aggregate_partition for every partition 0..1023 in
// parallel, result p in slot p; exactly NUM_PARTITIONS results or fatal.
template <class Key, class State, class V>
std::vector<PartitionGroups<typename State::Out>> run_partitions(const PartitionContext<V>& ctx);

// The partition run over the key columns of a call: Key's kernels, or with
// packed keys the kernels of a key of the packing's word count.
template <class Key, class State, class V>
std::vector<PartitionGroups<typename State::Out>> run_partitions_of(
    const PartitionContext<V>& ctx, const std::optional<KeyPacking>& packing) {
  if (!packing) {
    return run_partitions<Key, State, V>(ctx);
  }
  return with_key_type(packing->words(), [&]<class Packed>() {
    return run_partitions<Packed, State, V>(ctx);
  });
}

// The partition run of partition order, when nothing reads the partitioned
// columns at first positions afterwards: the kernels of run_partitions_of,
// and after each kernel, while its partition is still in the core's cache,
// the key words of its groups moved to the partition's first positions in
// group order (group i's to offsets[p] + i in every column of `key_words`,
// the writable form of ctx.key_cols) and the first positions released. A
// group's first position is at least its number and they ascend, so the
// move runs forward in place. The concatenation then reads the keys of
// every partition in one forward sweep (PartitionedGroups::keys_compacted)
// and no first position outlives its kernel.
template <class Key, class State, class V>
std::vector<PartitionGroups<typename State::Out>> run_partitions_compacted(
    const PartitionContext<V>& ctx, std::span<std::int64_t* const> key_words);

template <class Key, class State, class V>
std::vector<PartitionGroups<typename State::Out>> run_partitions_compacted_of(
    const PartitionContext<V>& ctx, const std::optional<KeyPacking>& packing,
    std::span<std::int64_t* const> key_words) {
  if (!packing) {
    return run_partitions_compacted<Key, State, V>(ctx, key_words);
  }
  return with_key_type(packing->words(), [&]<class Packed>() {
    return run_partitions_compacted<Packed, State, V>(ctx, key_words);
  });
}

// The partition run of first-seen order, which reads neither the
// partitioned key words nor the values after the kernels: each partition's
// kernel of run_partitions_of, then, while the partition is still in the
// core's cache, the row id at each group's first position moved to
// row_ids[offsets[p] + i] in group order (a group's first position is at
// least its number and they ascend, so the move runs forward in place) and
// the group's value bits written to value_words[offsets[p] + i], where the
// kernel has read everything. Returns each partition's group count; no
// first position and no per-group value outlives its kernel. Both spans
// must cover every partitioned row (fatal otherwise). `value_words` is
// usually the first partitioned key word column.
template <class Key, class State, class V>
std::vector<std::uint64_t> run_first_seen_partitions(const PartitionContext<V>& ctx,
                                                     std::span<std::uint64_t> row_ids,
                                                     std::span<std::int64_t> value_words);

template <class Key, class State, class V>
std::vector<std::uint64_t> run_first_seen_partitions_of(const PartitionContext<V>& ctx,
                                                        const std::optional<KeyPacking>& packing,
                                                        std::span<std::uint64_t> row_ids,
                                                        std::span<std::int64_t> value_words) {
  if (!packing) {
    return run_first_seen_partitions<Key, State, V>(ctx, row_ids, value_words);
  }
  return with_key_type(packing->words(), [&]<class Packed>() {
    return run_first_seen_partitions<Packed, State, V>(ctx, row_ids, value_words);
  });
}

// Joins the partition results in partition order 0..1023, each partition's
// groups in its own order, into one result with `n_keys` words per group
// read from the partitioned key columns `keys` at each group's first row
// (unpacked from the columns of packed words when `packing` is given),
// and that row's id from `row_ids` with row-id tracking, releasing every
// partition's storage. The sizes are checked before any allocation; one
// beyond the address space throws std::bad_alloc. A partition whose vectors
// disagree in length, a first row outside its partition or a key column
// count other than `n_keys` is a broken invariant (fatal). With
// `keys_compacted` the partitions hold no first positions and group i's
// key is read at position i of its partition. Instantiated per key type,
// result type and row-id tracking.
template <class Key, class Out, class RowId>
CollectedGroups<Out, RowId> concat_partition_groups(std::vector<PartitionGroups<Out>>&& parts,
                                                    std::span<const std::uint64_t> offsets,
                                                    KeyColumns keys,
                                                    std::span<const std::uint64_t> row_ids,
                                                    std::uint64_t n_keys,
                                                    const KeyPacking* packing = nullptr,
                                                    bool keys_compacted = false);

}  // namespace native
