// The concatenation, instantiated once per key type and result type, so that
// the aggregation units share it. Partition order only (NoRowIds); first-seen
// order instantiates the same template with std::uint32_t or std::uint64_t
// row ids.
#include "radix_groupby/concat_impl.hpp"

namespace native {

#define NATIVE_CONCAT_STAGES(Key)                                                            \
  template CollectedGroups<double, NoRowIds> concat_partition_groups<Key, double, NoRowIds>( \
      std::vector<KernelOutput<Key, double, NoRowIds>>&&, std::uint64_t);                    \
  template CollectedGroups<std::int64_t, NoRowIds>                                           \
  concat_partition_groups<Key, std::int64_t, NoRowIds>(                                      \
      std::vector<KernelOutput<Key, std::int64_t, NoRowIds>>&&, std::uint64_t);
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_CONCAT_STAGES)
#undef NATIVE_CONCAT_STAGES

}  // namespace native
