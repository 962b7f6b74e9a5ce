// The split of every partial map into 2^bits sub-maps by a hash of the key.
//
// Each chunk's partial map is kept as B sub-maps, sub-map b holding exactly
// the chunk's keys whose bucket is b. Running the same merge tree over the
// sub-maps of one bucket, bucket by bucket and all buckets in parallel, gives
// every key the very merges it would meet in the whole maps: a key is absent
// from every other bucket, and a key absent from a map takes no part in its
// merge. So the split changes no value, only how much merge work can run at
// once. The bucket hash has a seed of its own, drawn per call; it is neither
// the row hash nor the hash of any map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/hash_map.hpp"

namespace native::groupby {

struct BucketSplit {
  unsigned bits = 0;
  platform::MapSeed seed{0, 0};

  std::size_t count() const { return std::size_t{1} << bits; }

  std::size_t of(std::int64_t key) const {
    if (bits == 0) {
      return 0;
    }
    const std::uint64_t h =
        platform::fold_multiply(static_cast<std::uint64_t>(key) ^ seed.mix, seed.finish);
    return static_cast<std::size_t>(h >> (64 - bits));
  }
};

inline BucketSplit make_bucket_split(unsigned bits) {
  return BucketSplit{bits, platform::next_map_seed()};
}

// A split sized from an estimate of the number of distinct keys: a sample of
// keys spread over the whole input together with the first rows (so neither
// sorted nor periodic keys hide a large key count). `min_bits` raises the
// count for states whose merge moves much data (the median).
BucketSplit choose_bucket_split(std::span<const std::int64_t> keys, unsigned min_bits = 0);

}  // namespace native::groupby
