// The collection of first-seen groups (value bits and first rows, sorted
// by first row), once per result type.
#include "radix_groupby/concat_impl.hpp"

namespace native {

#define NATIVE_FIRST_SEEN_COLLECTION(Out)                                                     \
  template FirstSeenGroups<Out> collect_first_seen_groups<Out>(                               \
      std::span<const std::uint64_t>, std::span<const std::uint64_t>,                         \
      std::span<const std::int64_t>, std::span<const std::uint64_t>, std::uint64_t);
NATIVE_FIRST_SEEN_COLLECTION(double)
NATIVE_FIRST_SEEN_COLLECTION(std::int64_t)
#undef NATIVE_FIRST_SEEN_COLLECTION

}  // namespace native
