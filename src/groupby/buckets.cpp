#include "groupby/buckets.hpp"

#include <algorithm>

namespace native::groupby {

namespace {
constexpr std::size_t HEAD_SAMPLES = 4096;
constexpr std::size_t SPREAD_SAMPLES = 16384;
// Inputs below this many rows always take the partial maps: both layouts
// cost little there.
constexpr std::size_t PARTITION_MIN_ROWS = 1 << 18;
constexpr std::size_t SMALL_SAMPLES = 2048;
}  // namespace

namespace {

// `budget` sampled keys (at most n): the first fifth of them from the first
// rows, the rest spread evenly over the remaining rows.
KeySample sample_with_budget(std::span<const std::int64_t> keys, std::size_t budget) {
  const std::size_t n = keys.size();
  KeySample s;
  s.rows = n;
  const std::size_t head = std::min(budget / 5, n);
  auto seen = platform::make_hash_set<std::int64_t>(budget);
  std::int64_t lo = keys[0];
  std::int64_t hi = keys[0];
  const auto take = [&](std::int64_t k) {
    seen.insert(k);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  };
  for (std::size_t r = 0; r < head; ++r) {
    take(keys[r]);
  }
  std::size_t taken = head;
  const std::size_t spread = budget - head;
  if (spread > 0 && n > head) {
    const std::size_t stride = std::max<std::size_t>(1, (n - head) / spread);
    for (std::size_t r = head; r < n && taken < budget; r += stride) {
      take(keys[r]);
      ++taken;
    }
  }
  s.min_key = lo;
  s.max_key = hi;
  s.samples = taken;
  s.distinct = seen.size();
  return s;
}

}  // namespace

KeySample sample_keys(std::span<const std::int64_t> keys) {
  const std::size_t n = keys.size();
  if (n == 0) {
    KeySample s;
    return s;
  }
  // Inputs too small for the partition layout only need a rough count for
  // the sub-map split and the few-key folds.
  const KeySample small = sample_with_budget(keys, std::min<std::size_t>(n, SMALL_SAMPLES));
  if (n < PARTITION_MIN_ROWS) {
    return small;
  }
  // Larger inputs whose small sample already repeats its keys a lot are far
  // from the partition layout's threshold: the small sample decides.
  if (2 * small.distinct <= small.samples) {
    return small;
  }
  return sample_with_budget(keys, HEAD_SAMPLES + SPREAD_SAMPLES);
}

bool prefers_partitions(const KeySample& sample) {
  // Nearly every sampled key distinct (88% of the 20480 samples of a large
  // input: some 80000 keys or more, where a chunk of the deterministic plan
  // would hold a distinct key every other row): from there on the merges of
  // the partial maps cost more than grouping the rows by partition.
  return sample.rows >= PARTITION_MIN_ROWS && sample.distinct * 50 >= sample.samples * 44;
}

bool groups_near_rows(const KeySample& sample) {
  const auto samples = static_cast<unsigned __int128>(sample.samples);
  const auto repeats = static_cast<unsigned __int128>(sample.samples - sample.distinct);
  return 2 * sample.distinct >= sample.samples && repeats * sample.rows <= samples * samples;
}

BucketSplit bucket_split_for(const KeySample& sample, unsigned min_bits) {
  unsigned bits = 0;
  if (sample.distinct * 4 >= sample.samples && sample.distinct >= 512) {
    bits = 6;
  } else if (sample.distinct >= 256) {
    bits = 3;
  }
  return make_bucket_split(std::max(bits, min_bits));
}

}  // namespace native::groupby
