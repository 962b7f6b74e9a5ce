// The concatenation with each group's first row, 32- and 64-bit, for the
// first-seen dispatchers: once per key type and result type.
#include "radix_groupby/concat_impl.hpp"

namespace native {

NATIVE_FOR_EACH_KEY_TYPE(NATIVE_CONCAT_STAGES_U32)
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_CONCAT_STAGES_U64)

}  // namespace native
