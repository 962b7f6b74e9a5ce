// The sort of (key word, index) pairs: against std::sort by (key, index) on
// key spreads that take each of its routes (insertion sorts, the passes in
// one core's cache, the parallel scatter, crowded buckets sorted again),
// both index widths, in place and into other arrays, on 1, 3 and 16
// threads.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "radix_sort/key_pairs.hpp"

namespace {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

enum class Spread {
  Full,       // the whole i64 range
  Extremes,   // the range's ends and the words around 0, repeated
  OneKey,     // every key equal
  Narrow,     // 100 values, many repeats
  Crowded,    // nearly all within 2^20 values, one in 100 anywhere
  Shuffled,   // the values 0..n-1 shuffled, offset below 0
};

struct SpreadCase {
  const char* name;
  Spread spread;
};

std::vector<std::int64_t> keys_of(Spread spread, std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> keys(n);
  const std::int64_t extremes[] = {I64_MIN, I64_MIN + 1, -1, 0, 1, I64_MAX - 1, I64_MAX};
  for (std::size_t i = 0; i < n; ++i) {
    switch (spread) {
      case Spread::Full: keys[i] = static_cast<std::int64_t>(rng()); break;
      case Spread::Extremes: keys[i] = extremes[rng() % 7]; break;
      case Spread::OneKey: keys[i] = -42; break;
      case Spread::Narrow: keys[i] = static_cast<std::int64_t>(rng() % 100) - 50; break;
      case Spread::Crowded:
        keys[i] = rng() % 100 == 0 ? static_cast<std::int64_t>(rng())
                                   : static_cast<std::int64_t>(rng() % (1u << 20));
        break;
      case Spread::Shuffled: keys[i] = static_cast<std::int64_t>(i) - 1000; break;
    }
  }
  if (spread == Spread::Shuffled) {
    std::shuffle(keys.begin(), keys.end(), rng);
  }
  return keys;
}

template <class Index>
std::vector<std::pair<std::int64_t, Index>> reference(const std::vector<std::int64_t>& keys,
                                                      const std::vector<Index>& idx) {
  std::vector<std::pair<std::int64_t, Index>> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    pairs.emplace_back(keys[i], idx[i]);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

template <class Index>
void expect_pairs(const std::vector<std::pair<std::int64_t, Index>>& want,
                  const std::vector<std::int64_t>& keys, const std::vector<Index>& idx) {
  ASSERT_EQ(keys.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(keys[i], want[i].first) << "place " << i;
    ASSERT_EQ(idx[i], want[i].second) << "place " << i;
  }
}

template <class Index>
void expect_sorted(Spread spread, std::size_t n) {
  const std::vector<std::int64_t> keys = keys_of(spread, n, n * 7 + 1);
  std::vector<Index> identity(n);
  // Indices that ascend with gaps: any keys then meet the sort's premise.
  std::vector<Index> spaced(n);
  for (std::size_t i = 0; i < n; ++i) {
    identity[i] = static_cast<Index>(i);
    spaced[i] = static_cast<Index>(3 * i + 5);
  }
  const auto from_zero = reference(keys, identity);
  const auto from_spaced = reference(keys, spaced);
  {
    SCOPED_TRACE("in place, indices from 0");
    std::vector<std::int64_t> k = keys;
    std::vector<Index> x(n, Index{7});  // not read
    native::sort_key_index_pairs<Index>(std::span(k), std::span(x), true);
    expect_pairs(from_zero, k, x);
  }
  {
    SCOPED_TRACE("in place, spaced indices");
    std::vector<std::int64_t> k = keys;
    std::vector<Index> x = spaced;
    native::sort_key_index_pairs<Index>(std::span(k), std::span(x), false);
    expect_pairs(from_spaced, k, x);
  }
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "into other arrays, spaced indices" : "into other arrays, from 0");
    std::vector<std::int64_t> k(n, 3);
    std::vector<Index> x(n, Index{9});
    native::sort_key_index_pairs_into<Index>(std::span<const std::int64_t>(keys),
                                             given ? spaced.data() : nullptr, std::span(k),
                                             std::span(x));
    expect_pairs(given ? from_spaced : from_zero, k, x);
  }
}

TEST(KeyPairSort, MatchesTheSortByKeyThenIndex) {
  const SpreadCase spreads[] = {
      {"full range", Spread::Full},       {"extremes", Spread::Extremes},
      {"one key", Spread::OneKey},        {"narrow", Spread::Narrow},
      {"crowded", Spread::Crowded},       {"shuffled run", Spread::Shuffled},
  };
  // Insertion only, one core's passes, the parallel scatter (whose buckets
  // outgrow one core for the narrow, crowded and one-key spreads).
  const std::size_t sizes[] = {0, 1, 2, 23, 3000, 70000, 200000};
  for (const int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (const SpreadCase& s : spreads) {
        for (const std::size_t n : sizes) {
          SCOPED_TRACE(::testing::Message()
                       << s.name << ", " << n << " pairs, " << threads << " threads");
          expect_sorted<std::uint32_t>(s.spread, n);
          expect_sorted<std::uint64_t>(s.spread, n);
        }
      }
    });
  }
}

}  // namespace
