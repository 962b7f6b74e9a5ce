// The key samples behind the layout choice and the var/std/median router:
// the set that counts their distinct keys, and both samples, read in shares
// on the pool, against a plain one-pass reading of the same rows on arenas of
// 1, 2, 5 and 8 threads.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "groupby/buckets.hpp"
#include "groupby/distinct_keys.hpp"
#include "groupby/routing.hpp"

namespace gb = native::groupby;

namespace {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The router's rule read row by row: rows 0, t, 2t, ... (t = ceil(n / s),
// s = min(n, 16384), at most s rows), true when 4096 or more are distinct.
bool reference_route(const std::vector<std::int64_t>& keys) {
  const std::size_t n = keys.size();
  if (n <= gb::ROUTING_MIN_ROWS) {
    return false;
  }
  const std::size_t samples = std::min(n, gb::ROUTING_MAX_SAMPLES);
  const std::size_t stride = (n + samples - 1) / samples;
  std::set<std::int64_t> seen;
  std::size_t taken = 0;
  for (std::size_t r = 0; r < n && taken < samples; r += stride, ++taken) {
    seen.insert(keys[r]);
  }
  return seen.size() >= gb::ROUTING_MIN_DISTINCT;
}

// The key sample read row by row: with budget b, the first b / 5 rows, then
// rows spread from there with stride max(1, (n - b / 5) / (b - b / 5)), b in
// all; 2048 keys, or 20480 from 2^18 rows on when the 2048 are more than half
// distinct. The distinct keys are listed in the order the rows first meet
// them.
gb::KeySample reference_sample_with_budget(const std::vector<std::int64_t>& keys,
                                           std::size_t budget) {
  const std::size_t n = keys.size();
  gb::KeySample s;
  s.rows = n;
  const std::size_t head = std::min(budget / 5, n);
  std::set<std::int64_t> seen;
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < head; ++r) {
    rows.push_back(r);
  }
  const std::size_t spread = budget - head;
  if (spread > 0 && n > head) {
    const std::size_t stride = std::max<std::size_t>(1, (n - head) / spread);
    for (std::size_t r = head; r < n && rows.size() < budget; r += stride) {
      rows.push_back(r);
    }
  }
  s.min_key = keys[rows[0]];
  s.max_key = keys[rows[0]];
  bool min_seen = false;
  for (std::size_t r : rows) {
    if (seen.insert(keys[r]).second) {
      // Listed in the order first met, i64 min (the sets' marker) last.
      if (keys[r] == I64_MIN) {
        min_seen = true;
      } else {
        s.keys.push_back(keys[r]);
      }
    }
    s.min_key = std::min(s.min_key, keys[r]);
    s.max_key = std::max(s.max_key, keys[r]);
  }
  if (min_seen) {
    s.keys.push_back(I64_MIN);
  }
  s.samples = rows.size();
  s.distinct = seen.size();
  return s;
}

gb::KeySample reference_sample(const std::vector<std::int64_t>& keys) {
  if (keys.empty()) {
    return {};
  }
  const gb::KeySample small = reference_sample_with_budget(keys, std::min<std::size_t>(keys.size(), 2048));
  if (keys.size() < (std::size_t{1} << 18) || 2 * small.distinct <= small.samples) {
    return small;
  }
  return reference_sample_with_budget(keys, 4096 + 16384);
}

struct KeyCase {
  std::string name;
  std::vector<std::int64_t> keys;
};

std::vector<std::int64_t> keys_of(std::size_t n, auto&& key_at) {
  std::vector<std::int64_t> k(n);
  for (std::size_t i = 0; i < n; ++i) {
    k[i] = key_at(i);
  }
  return k;
}

std::vector<KeyCase> key_cases() {
  std::mt19937_64 rng(11);
  std::vector<KeyCase> cases;
  const auto add = [&](std::string name, std::vector<std::int64_t> k) {
    cases.push_back({std::move(name), std::move(k)});
  };
  for (std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{2047},
                        std::size_t{2049}, std::size_t{4097}, std::size_t{100000}}) {
    add("distinct " + std::to_string(n),
        keys_of(n, [](std::size_t i) { return static_cast<std::int64_t>(i * 2654435761ULL); }));
  }
  // 16384 rows, one sample per row: each task's share alone holds fewer
  // than 4096 distinct keys, the shares together 8192 or 4096 or 4095.
  add("shares join to 8192", keys_of(16384, [](std::size_t i) { return static_cast<std::int64_t>(i % 8192); }));
  add("shares join to 4096", keys_of(16384, [](std::size_t i) { return static_cast<std::int64_t>(i % 4096); }));
  add("shares join to 4095", keys_of(16384, [](std::size_t i) { return static_cast<std::int64_t>(i % 4095); }));
  add("blocks of 4096", keys_of(16384, [](std::size_t i) { return static_cast<std::int64_t>(i / 4); }));
  // The key that marks an empty place in the set, among others and alone.
  add("with i64 min", keys_of(50000, [](std::size_t i) {
        return i % 3 == 0 ? I64_MIN : static_cast<std::int64_t>(i % 4099) - 2000;
      }));
  add("only i64 min", std::vector<std::int64_t>(70000, I64_MIN));
  add("extremes", keys_of(300000, [](std::size_t i) { return i % 2 == 0 ? I64_MIN : I64_MAX; }));
  {
    std::vector<std::int64_t> pool(100);
    for (auto& p : pool) {
      p = static_cast<std::int64_t>(rng());
    }
    add("100 spread keys", keys_of(1000000, [&](std::size_t i) { return pool[(i * 7919) % 100]; }));
  }
  add("keys 1..100", keys_of(1000000, [&](std::size_t) { return static_cast<std::int64_t>(1 + rng() % 100); }));
  // From 2^18 rows on, many distinct keys take the large sample.
  add("many keys, large sample", keys_of(300000, [&](std::size_t) { return static_cast<std::int64_t>(rng() % 50000); }));
  add("sorted, large sample", keys_of(1 << 18, [](std::size_t i) { return static_cast<std::int64_t>(i) - 100000; }));
  // The large sample counted by parts, with the marker key among its keys
  // and with keys that repeat across the shares.
  add("many keys and i64 min, large sample", keys_of(300000, [&](std::size_t i) {
        return i % 7 == 3 ? I64_MIN : static_cast<std::int64_t>(rng() % 20000) - 10000;
      }));
  add("periodic", keys_of(400000, [](std::size_t i) { return static_cast<std::int64_t>(i % 61); }));
  return cases;
}

void expect_same_sample(const gb::KeySample& got, const gb::KeySample& want, const std::string& what) {
  EXPECT_EQ(got.rows, want.rows) << what;
  EXPECT_EQ(got.samples, want.samples) << what;
  EXPECT_EQ(got.distinct, want.distinct) << what;
  EXPECT_EQ(got.min_key, want.min_key) << what;
  EXPECT_EQ(got.max_key, want.max_key) << what;
  EXPECT_EQ(got.keys, want.keys) << what;
}

}  // namespace

TEST(DistinctKeys, CountsAsASetDoes) {
  std::mt19937_64 rng(5);
  std::vector<std::vector<std::int64_t>> inputs = {
      {},
      {I64_MIN},
      {I64_MIN, I64_MIN, 0, -1, I64_MAX, 0},
      {0, 0, 0, 0},
  };
  // Growth through several doublings, with repeats between them.
  std::vector<std::int64_t> growing;
  for (std::int64_t i = 0; i < 40000; ++i) {
    growing.push_back(i * 1000003);
    growing.push_back((i / 2) * 1000003);
  }
  inputs.push_back(growing);
  std::vector<std::int64_t> random(30000);
  for (auto& k : random) {
    k = static_cast<std::int64_t>(rng() % 9000) * static_cast<std::int64_t>(0x100000001ULL);
  }
  inputs.push_back(random);
  for (const auto& keys : inputs) {
    gb::DistinctKeys d;
    std::set<std::int64_t> want;
    for (std::int64_t k : keys) {
      // True exactly for a key not inserted before (i64 min, the marker, too).
      EXPECT_EQ(d.insert(k), want.insert(k).second) << k;
    }
    EXPECT_EQ(d.size(), want.size()) << keys.size() << " keys";
  }
}

TEST(DistinctKeys, AbsorbJoinsTheSets) {
  const std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> cases = {
      {{}, {}},
      {{1, 2, 3}, {}},
      {{}, {I64_MIN, 4}},
      {{I64_MIN, 5}, {I64_MIN, 5, 6}},
      {{1, 2, 3}, {3, 4, 5, I64_MAX}},
  };
  for (const auto& [a, b] : cases) {
    gb::DistinctKeys left;
    gb::DistinctKeys right;
    std::set<std::int64_t> want;
    for (std::int64_t k : a) {
      left.insert(k);
      want.insert(k);
    }
    for (std::int64_t k : b) {
      right.insert(k);
      want.insert(k);
    }
    left.absorb(right);
    EXPECT_EQ(left.size(), want.size());
  }
  // Many keys on both sides: the absorbing set grows while it reads.
  gb::DistinctKeys left;
  gb::DistinctKeys right;
  for (std::int64_t i = 0; i < 20000; ++i) {
    left.insert(2 * i);
    right.insert(3 * i);
  }
  left.absorb(right);
  EXPECT_EQ(left.size(), 20000u + 20000u - 6667u);  // multiples of 6 below 40000 are shared
}

TEST(KeySamples, SharesReadLikeOnePass) {
  const std::vector<KeyCase> cases = key_cases();
  for (int threads : {1, 2, 5, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (const KeyCase& c : cases) {
        const std::string what = c.name + ", " + std::to_string(threads) + " threads";
        EXPECT_EQ(gb::should_use_partitioned_std_var_engine(c.keys), reference_route(c.keys))
            << what;
        expect_same_sample(gb::sample_keys(c.keys), reference_sample(c.keys), what);
      }
    });
  }
}

TEST(KeySamples, RouterAnswersOfTheShareCases) {
  // The reference itself, pinned on the cases built around the threshold.
  const std::set<std::string> routed = {"distinct 4097", "shares join to 8192",
                                        "shares join to 4096", "blocks of 4096",
                                        "many keys, large sample", "distinct 100000"};
  const std::set<std::string> not_routed = {"shares join to 4095", "keys 1..100", "only i64 min",
                                            "periodic", "100 spread keys"};
  for (const KeyCase& c : key_cases()) {
    if (routed.count(c.name) != 0) {
      EXPECT_TRUE(reference_route(c.keys)) << c.name;
    }
    if (not_routed.count(c.name) != 0) {
      EXPECT_FALSE(reference_route(c.keys)) << c.name;
    }
  }
}
