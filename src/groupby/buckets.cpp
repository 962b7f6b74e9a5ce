#include "groupby/buckets.hpp"

#include <algorithm>
#include <cstdint>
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

// Sampled keys per task of the reads: the spread rows lie far apart, so a
// read mostly waits on memory; several tasks, each with reads in flight
// ahead of the one it takes, overlap the waits.
constexpr std::size_t SAMPLES_PER_TASK = 1024;
// Sampled rows read ahead of the one taken.
constexpr std::size_t SAMPLE_READ_AHEAD = 16;
// Samples from which the distinct keys are counted by parts (below, the
// shares' sets are joined).
constexpr std::size_t PARTS_MIN_SAMPLES = 4096;

// The rows of a sample of `budget` keys (at most n): the first fifth of
// them from the first rows, the rest spread evenly over the remaining rows.
struct SampleRows {
  std::size_t head = 0;
  std::size_t stride = 1;
  std::size_t taken = 0;

  SampleRows(std::size_t n, std::size_t budget) {
    head = std::min(budget / 5, n);
    const std::size_t spread = budget - head;
    std::size_t spread_taken = 0;
    if (spread > 0 && n > head) {
      stride = std::max<std::size_t>(1, (n - head) / spread);
      // Rows head, head + stride, ... below n, at most `spread` of them.
      spread_taken = std::min(spread, (n - head - 1) / stride + 1);
    }
    taken = head + spread_taken;
  }
  // Sample i: row i among the first rows, then the spread rows.
  std::size_t row_of(std::size_t i) const { return i < head ? i : head + (i - head) * stride; }
  // The samples [a, b) of share t of `shares`.
  std::size_t share_begin(std::size_t t, std::size_t shares) const {
    return taken / shares * t + std::min(t, taken % shares);
  }
};

// The sampled keys [a, b), read ahead, each passed to `take` with its index.
template <class Take>
void read_samples(const std::int64_t* k, const SampleRows& rows, std::size_t a, std::size_t b,
                  Take&& take) {
  for (std::size_t i = a; i < b; ++i) {
    if (i + SAMPLE_READ_AHEAD < b) {
      __builtin_prefetch(k + rows.row_of(i + SAMPLE_READ_AHEAD));
    }
    take(i, k[rows.row_of(i)]);
  }
}

// Fewer samples: each share of them read on the pool into a set of its
// own, and the sets joined in share order, which lists the keys in the
// order the sample first met them.
KeySample sample_joined(std::span<const std::int64_t> keys, const SampleRows& rows,
                        std::size_t tasks) {
  struct Share {
    DistinctKeys seen;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
  };
  std::vector<std::optional<Share>> shares(tasks);
  const std::int64_t* k = keys.data();
  const auto read_share = [&](std::size_t t) {
    // Built by the task's thread and moved to its place at the end: the
    // shares lie side by side, and sets written there would share cache
    // lines.
    Share share;
    share.lo = k[rows.row_of(rows.share_begin(t, tasks))];
    share.hi = share.lo;
    read_samples(k, rows, rows.share_begin(t, tasks), rows.share_begin(t + 1, tasks),
                 [&](std::size_t, std::int64_t key) {
                   share.seen.insert(key);
                   share.lo = std::min(share.lo, key);
                   share.hi = std::max(share.hi, key);
                 });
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
  KeySample s;
  s.rows = keys.size();
  s.min_key = all.lo;
  s.max_key = all.hi;
  s.samples = rows.taken;
  s.distinct = all.seen.size();
  s.keys = std::move(all.seen).keys();
  return s;
}

// More samples: read on the pool into one array, each key with its part of
// a seeded hash and each share's indices ordered by part; one task per part
// then counts the distinct keys of its part, share after share, noting
// where each first occurs. Every key lies in one part, so the parts' counts
// add up to that of one set of all, and the first occurrences in sample
// order list the keys as the joined sets would. No set is joined into
// another: that join, on one thread, took most of the time of a large
// sample (10^4 keys among 20480 samples: about 0.15 ms of the 0.25).
KeySample sample_by_parts(std::span<const std::int64_t> keys, const SampleRows& rows,
                          std::size_t tasks) {
  const std::size_t taken = rows.taken;
  // A part is one byte per sampled key.
  const std::size_t parts = std::min<std::size_t>(tasks, 256);
  const platform::MapSeed part_seed = platform::next_map_seed();
  const auto part_of = [&](std::int64_t key) {
    const std::uint64_t h =
        platform::fold_multiply(static_cast<std::uint64_t>(key) ^ part_seed.mix, part_seed.finish);
    return static_cast<std::uint8_t>((static_cast<unsigned __int128>(h) * parts) >> 64);
  };
  std::vector<std::int64_t> sampled(taken);
  std::vector<std::uint8_t> part(taken);
  // Each share's sample indices ordered by part (ascending within a part),
  // and where each part starts among them: share t's part p is
  // by_part[starts[t * (parts + 1) + p] .. starts[t * (parts + 1) + p + 1]).
  std::vector<std::uint32_t> by_part(taken);
  std::vector<std::size_t> starts(tasks * (parts + 1));
  struct Bounds {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
  };
  std::vector<Bounds> bounds(tasks);
  const std::int64_t* k = keys.data();
  const auto read_share = [&](std::size_t t) {
    const std::size_t a = rows.share_begin(t, tasks);
    const std::size_t b = rows.share_begin(t + 1, tasks);
    Bounds share{k[rows.row_of(a)], k[rows.row_of(a)]};
    std::size_t* start = starts.data() + t * (parts + 1);
    read_samples(k, rows, a, b, [&](std::size_t i, std::int64_t key) {
      sampled[i] = key;
      part[i] = part_of(key);
      ++start[part[i] + 1];
      share.lo = std::min(share.lo, key);
      share.hi = std::max(share.hi, key);
    });
    start[0] = a;
    for (std::size_t p = 0; p < parts; ++p) {
      start[p + 1] += start[p];
    }
    // Placed through the parts' starts, which then stand where the next
    // parts' starts stood.
    for (std::size_t i = a; i < b; ++i) {
      by_part[start[part[i]]++] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t p = parts; p > 0; --p) {
      start[p] = start[p - 1];
    }
    start[0] = a;
    bounds[t] = share;
  };
  // The sample indices of each part's first occurrences, ascending.
  std::vector<std::vector<std::uint32_t>> firsts(parts);
  const auto count_part = [&](std::size_t p) {
    DistinctKeys seen;
    std::vector<std::uint32_t> mine;
    for (std::size_t t = 0; t < tasks; ++t) {
      const std::size_t* start = starts.data() + t * (parts + 1);
      for (std::size_t j = start[p]; j < start[p + 1]; ++j) {
        const std::uint32_t i = by_part[j];
        if (seen.insert(sampled[i])) {
          mine.push_back(i);
        }
      }
    }
    firsts[p] = std::move(mine);
  };
  platform::parallel_for_each_index(0, tasks, read_share);
  platform::parallel_for_each_index(0, parts, count_part);
  KeySample s;
  s.rows = keys.size();
  s.min_key = bounds[0].lo;
  s.max_key = bounds[0].hi;
  for (std::size_t t = 1; t < tasks; ++t) {
    s.min_key = std::min(s.min_key, bounds[t].lo);
    s.max_key = std::max(s.max_key, bounds[t].hi);
  }
  s.samples = taken;
  // The first occurrences in sample order, the sets' marker key last (as
  // a set lists it).
  std::vector<std::uint8_t> first(taken, 0);
  std::size_t distinct = 0;
  for (const auto& list : firsts) {
    distinct += list.size();
    for (const std::uint32_t i : list) {
      first[i] = 1;
    }
  }
  s.distinct = distinct;
  s.keys.reserve(distinct);
  bool marker = false;
  for (std::size_t i = 0; i < taken; ++i) {
    if (first[i] != 0) {
      if (sampled[i] == DistinctKeys::MARKER_KEY) {
        marker = true;
      } else {
        s.keys.push_back(sampled[i]);
      }
    }
  }
  if (marker) {
    s.keys.push_back(DistinctKeys::MARKER_KEY);
  }
  return s;
}

KeySample sample_with_budget(std::span<const std::int64_t> keys, std::size_t budget) {
  const SampleRows rows(keys.size(), budget);
  const std::size_t tasks =
      std::clamp<std::size_t>(rows.taken / SAMPLES_PER_TASK, 1, platform::thread_count());
  if (rows.taken < PARTS_MIN_SAMPLES || tasks == 1) {
    return sample_joined(keys, rows, tasks);
  }
  return sample_by_parts(keys, rows, tasks);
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
