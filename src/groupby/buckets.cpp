#include "groupby/buckets.hpp"

#include <algorithm>

namespace native::groupby {

namespace {
constexpr std::size_t SPREAD_SAMPLES = 2048;
constexpr std::size_t HEAD_SAMPLES = 2048;
}  // namespace

BucketSplit choose_bucket_split(std::span<const std::int64_t> keys, unsigned min_bits) {
  const std::size_t n = keys.size();
  unsigned bits = 0;
  if (n > 0) {
    auto seen = platform::make_hash_set<std::int64_t>(SPREAD_SAMPLES + HEAD_SAMPLES);
    const std::size_t head = std::min(n, HEAD_SAMPLES);
    for (std::size_t r = 0; r < head; ++r) {
      seen.insert(keys[r]);
    }
    if (n > head) {
      const std::size_t stride = std::max<std::size_t>(1, n / SPREAD_SAMPLES);
      for (std::size_t r = head; r < n; r += stride) {
        seen.insert(keys[r]);
      }
    }
    const std::size_t distinct = seen.size();
    if (distinct >= 1024) {
      bits = 8;
    } else if (distinct >= 128) {
      bits = 4;
    }
  }
  return make_bucket_split(std::max(bits, min_bits));
}

}  // namespace native::groupby
