// How the chunked engines lay out their work, chosen per call from a sample
// of the keys. Nothing here changes a value, only where the work happens.
//
// Few distinct keys: per-chunk partial maps, merged as the engine's tree
// says. Each chunk's partial map may be kept as B sub-maps by a hash of the
// key (sub-map b holding exactly the chunk's keys of bucket b): running the
// same tree over the sub-maps of one bucket, all buckets in parallel, gives
// every key the very merges it would meet in the whole maps, since a key is
// absent from every other bucket and a key absent from a map takes no part
// in its merge. The bucket hash has a seed of its own, drawn per call; it is
// neither the row hash nor the hash of any map.
//
// Many distinct keys: partial maps would hold nearly every key in every
// chunk and the merges would dominate, so the rows are grouped by hash
// partition instead and each key is folded in one place (partitioned.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Distinct keys among a sample: the first rows together with rows spread
// over the whole input, so that neither sorted nor periodic keys hide a large
// key count.
struct KeySample {
  std::size_t rows = 0;
  std::size_t samples = 0;
  std::size_t distinct = 0;
  // The smallest and the largest sampled key (0 and 0 without rows).
  std::int64_t min_key = 0;
  std::int64_t max_key = 0;
  // The distinct sampled keys, in the order the sample first met them (a
  // fixed order for a given input, whatever the thread count).
  std::vector<std::int64_t> keys;
};

KeySample sample_keys(std::span<const std::int64_t> keys);

// Whether the keys are so many that grouping rows by partition beats
// per-chunk partial maps.
bool prefers_partitions(const KeySample& sample);

// Whether the call likely has at least about half as many groups as rows:
// at least half of the sampled keys distinct, and no more repeats among them
// (samples - distinct) than samples^2 / rows, what keys drawn evenly from
// rows / 2 values would show. Then the partitioned folds write their groups
// straight into arrays of one place per row; with fewer groups those arrays
// would cost far more than the groups.
bool groups_near_rows(const KeySample& sample);

// The sub-map split of the partial maps; `min_bits` raises it for states
// whose merges move much data (the median).
BucketSplit bucket_split_for(const KeySample& sample, unsigned min_bits = 0);

}  // namespace native::groupby
