// The concatenation, instantiated once per key type, result type and row-id
// tracking, so that the aggregation units share it. This unit has partition
// order (NoRowIds) and the whole-result collection; engine_firstseen.cpp has
// the first-seen form.
#include "radix_groupby/concat_impl.hpp"

namespace native {

#define NATIVE_CONCAT_STAGES(Key)                 \
  NATIVE_CONCAT_STAGE(Key, double, NoRowIds) \
  NATIVE_CONCAT_STAGE(Key, std::int64_t, NoRowIds)
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_CONCAT_STAGES)
#undef NATIVE_CONCAT_STAGES

#define NATIVE_PARTITIONED_GROUPS(Out)                                                      \
  template MultiGroupByResult<Out> collect_partitioned_groups<Out>(PartitionedGroups<Out>&&); \
  template void write_partitioned_groups<Out>(PartitionedGroups<Out>&&,                     \
                                              std::span<std::int64_t* const>, Out*);
NATIVE_PARTITIONED_GROUPS(double)
NATIVE_PARTITIONED_GROUPS(std::int64_t)
#undef NATIVE_PARTITIONED_GROUPS

}  // namespace native
