#include "groupby/buckets.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "groupby/distinct_keys.hpp"
#include "platform/pool.hpp"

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

// Sampled keys per task: the spread rows lie far apart, so most of a task's
// time waits on memory, and several tasks overlap the waits.
constexpr std::size_t SAMPLES_PER_TASK = 1024;

// `budget` sampled keys (at most n): the first fifth of them from the first
// rows, the rest spread evenly over the remaining rows. Shares of the
// sampled rows are read on the pool, each into a set of its own, and the
// sets then joined: the count of distinct keys is that of one set of all.
KeySample sample_with_budget(std::span<const std::int64_t> keys, std::size_t budget) {
  const std::size_t n = keys.size();
  KeySample s;
  s.rows = n;
  const std::size_t head = std::min(budget / 5, n);
  const std::size_t spread = budget - head;
  std::size_t stride = 1;
  std::size_t spread_taken = 0;
  if (spread > 0 && n > head) {
    stride = std::max<std::size_t>(1, (n - head) / spread);
    // Rows head, head + stride, ... below n, at most `spread` of them.
    spread_taken = std::min(spread, (n - head - 1) / stride + 1);
  }
  const std::size_t taken = head + spread_taken;
  // Sample i: row i among the first rows, then the spread rows.
  const auto row_of = [&](std::size_t i) { return i < head ? i : head + (i - head) * stride; };
  const std::size_t tasks =
      std::clamp<std::size_t>(taken / SAMPLES_PER_TASK, 1, platform::thread_count());
  struct Share {
    DistinctKeys seen;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
  };
  std::vector<std::optional<Share>> shares(tasks);
  const std::int64_t* k = keys.data();
  const auto read_share = [&](std::size_t t) {
    const std::size_t a = taken / tasks * t + std::min(t, taken % tasks);
    const std::size_t b = a + taken / tasks + (t < taken % tasks ? 1 : 0);
    // Built by the task's thread and moved to its place at the end: the
    // shares lie side by side, and sets written there would share cache
    // lines.
    Share share;
    share.lo = k[row_of(a)];
    share.hi = share.lo;
    for (std::size_t i = a; i < b; ++i) {
      const std::int64_t key = k[row_of(i)];
      share.seen.insert(key);
      share.lo = std::min(share.lo, key);
      share.hi = std::max(share.hi, key);
    }
    shares[t].emplace(std::move(share));
  };
  if (tasks == 1) {
    read_share(0);
  } else {
    platform::parallel_for_each_index(0, tasks, read_share);
  }
  Share& all = *shares[0];
  for (std::size_t t = 1; t < tasks; ++t) {
    all.seen.absorb(shares[t]->seen);
    all.lo = std::min(all.lo, shares[t]->lo);
    all.hi = std::max(all.hi, shares[t]->hi);
  }
  s.min_key = all.lo;
  s.max_key = all.hi;
  s.samples = taken;
  s.distinct = all.seen.size();
  s.keys = std::move(all.seen).keys();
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
