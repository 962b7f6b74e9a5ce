// The concatenation, instantiated once per key type and result type, so that
// the aggregation units share it. Partition order only (NoRowIds); first-seen
// order instantiates the same template with std::uint32_t or std::uint64_t
// row ids.
#include "radix_groupby/concat_impl.hpp"

namespace native {

#define NATIVE_CONCAT_STAGE(Key, Out)                                                         \
  template CollectedGroups<Out, NoRowIds> concat_partition_groups<Key, Out, NoRowIds>(        \
      std::vector<PartitionGroups<Out>>&&, std::span<const std::uint64_t>, KeyColumns,        \
      std::span<const std::uint64_t>, std::uint64_t, const KeyPacking*);
#define NATIVE_CONCAT_STAGES(Key) \
  NATIVE_CONCAT_STAGE(Key, double) NATIVE_CONCAT_STAGE(Key, std::int64_t)
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_CONCAT_STAGES)
#undef NATIVE_CONCAT_STAGES
#undef NATIVE_CONCAT_STAGE

#define NATIVE_PARTITIONED_GROUPS(Out)                                                      \
  template MultiGroupByResult<Out> collect_partitioned_groups<Out>(PartitionedGroups<Out>&&); \
  template void write_partitioned_groups<Out>(PartitionedGroups<Out>&&,                     \
                                              std::span<std::int64_t* const>, Out*);
NATIVE_PARTITIONED_GROUPS(double)
NATIVE_PARTITIONED_GROUPS(std::int64_t)
#undef NATIVE_PARTITIONED_GROUPS

}  // namespace native
