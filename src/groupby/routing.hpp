// The router of var, std and median between the partitioned engine (many
// distinct keys) and the deterministic chunk engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace native::groupby {

inline constexpr std::size_t ROUTING_MIN_ROWS = 4096;
inline constexpr std::size_t ROUTING_MAX_SAMPLES = 16384;
inline constexpr std::size_t ROUTING_MIN_DISTINCT = 4096;

// False for at most 4096 keys. Otherwise samples the keys at rows 0, t, 2t,
// ... (t = ceil(n / min(n, 16384)), at most 16384 samples) and answers true
// when at least 4096 of them are distinct. Reads only the keys. The samples
// are counted in shares on the pool (each share stops once it alone holds
// 4096 distinct keys), the shares' keys then together: the same answer.
bool should_use_partitioned_std_var_engine(std::span<const std::int64_t> keys);

}  // namespace native::groupby
