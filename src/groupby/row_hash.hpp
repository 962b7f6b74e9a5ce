// The row hash of the one key column: the hash whose low 10 bits give the
// partitioned engine's partition of a row.
#pragma once

#include <cstdint>
#include <span>

namespace native::groupby {

// hashes[r] = row hash of the one-column row keys[r], for every r; one
// parallel pass. The partition of row r is hashes[r] & 1023.
void compute_single_key_row_hashes(std::span<const std::int64_t> keys,
                                   std::span<std::uint64_t> hashes);

}  // namespace native::groupby
