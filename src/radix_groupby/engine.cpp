// The concatenation, instantiated once per key type, result type and row-id
// tracking, so that the aggregation units share it. This unit has partition
// order (NoRowIds) and the whole-result collection; engine_firstseen.cpp has
// the first-seen form.
#include "radix_groupby/concat_impl.hpp"

namespace native {

// Instantiates the concatenation and the collection of partition-order groups for double and
// std::int64_t results, and defines the in-place left move that closes the gaps between
// partitions.
#define NATIVE_CONCAT_STAGES(Key)                 \
  NATIVE_CONCAT_STAGE(Key, double, NoRowIds) \
  NATIVE_CONCAT_STAGE(Key, std::int64_t, NoRowIds)
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_CONCAT_STAGES)
#undef NATIVE_CONCAT_STAGES

#define NATIVE_PARTITIONED_GROUPS(Out)                                                      \
  template MultiGroupByResult<Out> collect_partitioned_groups<Out>(PartitionedGroups<Out>&&); \
  template void write_partitioned_groups<Out>(PartitionedGroups<Out>&&,                     \
                                              std::span<std::int64_t* const>, Out*); \
  template PartitionOrderColumns<Out> partition_order_columns<Out>(PartitionedGroups<Out>&&);
NATIVE_PARTITIONED_GROUPS(double)
NATIVE_PARTITIONED_GROUPS(std::int64_t)
#undef NATIVE_PARTITIONED_GROUPS

void move_partitions_left(std::span<std::int64_t* const> columns,
                          std::span<const std::uint64_t> offsets,
                          std::span<const std::uint64_t> starts) {
  // The empty case must stop here, since offsets.size() - 1 would wrap.
  if (offsets.size() != starts.size() || offsets.empty()) {
    platform::fatal(platform::format_message("{} partition offsets beside {} output starts",
                                             offsets.size(), starts.size()));
  }
  const std::size_t parts = offsets.size() - 1;
  if (starts[0] != 0) {
    platform::fatal("the first partition's output does not start at 0");
  }
  for (std::size_t p = 0; p < parts; ++p) {
    // The order tests come first because the differences are unsigned and would wrap. With
    // starts[0] at 0, passing every check gives starts[p] <= offsets[p], so data only moves left.
    if (starts[p + 1] < starts[p] || offsets[p + 1] < offsets[p] ||
        starts[p + 1] - starts[p] > offsets[p + 1] - offsets[p]) {
      platform::fatal(platform::format_message(
          "partition {} of {} groups in {} rows", p, starts[p + 1] - starts[p],
          offsets[p + 1] - offsets[p]));
    }
  }
  std::size_t a = 0;
  while (a < parts) {
    if (starts[a] == offsets[a]) {
      // In place already: every partition before it is full.
      ++a;
      continue;
    }
    // Partition a joins untested, so each batch advances. With offsets 0, 10, 20, 30 and starts 0,
    // 2, 5, 9, partitions 1 and 2 move together as 9 <= 10; a last start of 12 would leave
    // partition 2 for the next batch.
    std::size_t b = a + 1;
    while (b < parts && starts[b + 1] <= offsets[a]) {
      ++b;
    }
    const std::size_t width = columns.size();
    // Tasks number partition by column: with a = 1 and two columns, task 3 is partition 2, column
    // 1. No columns means no tasks, so the division by width is not reached.
    platform::parallel_for_each_index(0, (b - a) * width, [&](std::size_t task) {
      const std::size_t p = a + task / width;
      const std::uint64_t count = starts[p + 1] - starts[p];
      if (count == 0) {
        return;
      }
      std::int64_t* column = columns[task % width];
      // A partition's destination may overlap its own source, which memcpy would not allow.
      std::memmove(column + starts[p], column + offsets[p], count * sizeof(std::int64_t));
    });
    a = b;
  }
}

}  // namespace native
