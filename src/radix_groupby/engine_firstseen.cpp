// The concatenation with each group's first row, for the first-seen
// dispatchers: values and 64-bit first rows only (no key words), once per
// result type.
#include "radix_groupby/concat_impl.hpp"

namespace native {

NATIVE_CONCAT_STAGE(CompositeKey, double, std::uint64_t)
NATIVE_CONCAT_STAGE(CompositeKey, std::int64_t, std::uint64_t)

}  // namespace native
