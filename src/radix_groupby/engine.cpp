// The concatenation, instantiated once per key type, result type and row-id
// tracking, so that the aggregation units share it. This unit has partition
// order (NoRowIds) and the whole-result collection; engine_firstseen.cpp has
// the same template with 32- and 64-bit first rows.
#include "radix_groupby/concat_impl.hpp"

namespace native {

NATIVE_FOR_EACH_KEY_TYPE(NATIVE_CONCAT_STAGES_NO_ROW_IDS)

#define NATIVE_PARTITIONED_GROUPS(Out)                                                      \
  template MultiGroupByResult<Out> collect_partitioned_groups<Out>(PartitionedGroups<Out>&&); \
  template void write_partitioned_groups<Out>(PartitionedGroups<Out>&&,                     \
                                              std::span<std::int64_t* const>, Out*);
NATIVE_PARTITIONED_GROUPS(double)
NATIVE_PARTITIONED_GROUPS(std::int64_t)
#undef NATIVE_PARTITIONED_GROUPS

}  // namespace native
