/*
 * Hashes a single key column by handing it to the general row hasher as a table of one column.
 */
#include "groupby/row_hash.hpp"

#include "platform/fatal.hpp"
#include "radix_groupby/keys.hpp"

namespace native::groupby {

void compute_single_key_row_hashes(std::span<const std::int64_t> keys,
                                   std::span<std::uint64_t> hashes) {
  platform::check_invariant(hashes.size() == keys.size(), "hash vector of the wrong length");
  // KeyColumns takes this local's address, so it must outlive the call below.
  const KeyColumn column = keys;
  compute_row_hashes<FixedKey<1>>(hashes, KeyColumns(&column, 1));
}

}  // namespace native::groupby
