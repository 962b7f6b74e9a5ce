#include "groupby/routing.hpp"

#include <algorithm>

#include "platform/hash_map.hpp"

namespace native::groupby {

bool should_use_partitioned_std_var_engine(std::span<const std::int64_t> keys) {
  const std::size_t n = keys.size();
  if (n <= ROUTING_MIN_ROWS) {
    return false;
  }
  const std::size_t samples = std::min(n, ROUTING_MAX_SAMPLES);
  const std::size_t stride = n / samples + (n % samples != 0 ? 1 : 0);
  auto seen = platform::make_hash_set<std::int64_t>(samples);
  std::size_t taken = 0;
  for (std::size_t r = 0; r < n && taken < samples; r += stride) {
    seen.insert(keys[r]);
    ++taken;
  }
  return seen.size() >= ROUTING_MIN_DISTINCT;
}

}  // namespace native::groupby
