/*
 * Checks radix sorts in two forms: those that return a permutation of indices, and those that move
 * whole rows, a lead column with the others carried along. The expected order mostly comes from a
 * stable standard sort over the same keys, so ties are checked as strictly as order. One set of
 * key patterns feeds the sequential, parallel and row sorts, with sizes on both sides of the
 * points where the method changes. The parallel calls run inside arenas of different sizes and
 * must give the same answer in each.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "radix_sort/radix_sort.hpp"
#include "radix_sort/rows.hpp"

namespace {

using Perm = std::vector<std::uint64_t>;

template <class K>
Perm stable_reference(const std::vector<K>& keys) {
  // Sorts positions, not keys: the stable sort leaves equal keys in index order, so {7, 0, 3}
  // gives {1, 2, 0} and {5, 5} gives {0, 1}. It compares with the key type's own <, so it serves
  // signed keys as well.
  Perm p(keys.size());
  std::iota(p.begin(), p.end(), 0);
  std::stable_sort(p.begin(), p.end(), [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
  return p;
}

// Key sets that exercise different digit patterns: full-width random keys,
// a few distinct values (long runs of equal digits, most passes constant),
// all equal, strictly descending, and keys that differ only in the top byte.
template <class K>
std::vector<std::pair<std::string, std::vector<K>>> key_sets(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::pair<std::string, std::vector<K>>> sets;
  std::vector<K> v(n);
  for (auto& k : v) k = static_cast<K>(gen());
  sets.emplace_back("random", v);
  for (auto& k : v) k = static_cast<K>(gen() % 3);
  sets.emplace_back("three values", v);
  std::fill(v.begin(), v.end(), static_cast<K>(0xabcdef));
  sets.emplace_back("all equal", v);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<K>(n - i);
  sets.emplace_back("descending", v);
  constexpr unsigned TOP = 8 * sizeof(K) - 8;
  // The shift is done in 64 bits and then narrowed: TOP is 24 for 32-bit keys and 56 for 64-bit
  // keys. The low bits are the same 5 in every key, so only the highest byte can order them.
  for (auto& k : v) k = static_cast<K>((gen() % 256) << TOP) | K{5};
  sets.emplace_back("top byte only", v);
  return sets;
}

TEST(CompareKeyThenIndex, StrictTotalOrder) {
  // The comparison takes positions and breaks ties by position, so no two different positions rank
  // as equal. Even a sort that is not stable therefore yields the stable permutation with it.
  const std::vector<std::uint32_t> keys = {5, 3, 5, 0xFFFFFFFFu};
  const std::span<const std::uint32_t> k(keys);
  EXPECT_TRUE(native::compare_key_then_index(k, 1, 0));   // 3 < 5
  EXPECT_FALSE(native::compare_key_then_index(k, 0, 1));
  EXPECT_TRUE(native::compare_key_then_index(k, 0, 2));   // equal keys, 0 < 2
  EXPECT_FALSE(native::compare_key_then_index(k, 2, 0));
  EXPECT_FALSE(native::compare_key_then_index(k, 2, 2));  // irreflexive
  EXPECT_TRUE(native::compare_key_then_index(k, 2, 3));   // unsigned
}

TEST(SequentialRadix, SmallCases) {
  struct Case {
    std::vector<std::uint32_t> keys;
    Perm expected;
  };
  // The last case tells unsigned order from signed: read as signed, 0x80000000 would come first
  // instead of third.
  const std::vector<Case> cases = {
      {{}, {}},        {{42}, {0}},          {{7, 3}, {1, 0}},
      {{5, 5}, {0, 1}}, {{7, 0, 3}, {1, 2, 0}},
      {{0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0}, {3, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native::radix_sort_perm_by_u32(c.keys), c.expected);
    EXPECT_EQ(native::radix_sort_perm_by_u32_par(c.keys), c.expected);
    const std::vector<std::uint64_t> wide(c.keys.begin(), c.keys.end());
    EXPECT_EQ(native::radix_sort_perm_by_u64(wide), c.expected);
    EXPECT_EQ(native::radix_sort_perm_by_u64_par(wide), c.expected);
  }
  const std::vector<std::uint64_t> top = {1ULL << 63, (1ULL << 63) - 1, ~0ULL, 0};
  EXPECT_EQ(native::radix_sort_perm_by_u64(top), (Perm{3, 1, 0, 2}));
}

// Both sides of the path boundaries: comparison below 2048 keys, radix
// passes from 2048, and around 131072 u32 keys, where a sort may change its
// digit width. The path never shows in the permutation.
TEST(SequentialRadix, MatchesStableSortAtPathBoundaries) {
  std::vector<std::size_t> sizes = {2, 2047, 2048, 2049};
#ifndef NATIVE_SANITIZED
  sizes.insert(sizes.end(), {100000, 131071, 131072, 300000});
#endif
  for (std::size_t n : sizes) {
    for (const auto& [name, keys] : key_sets<std::uint32_t>(n, n)) {
      const Perm expected = stable_reference(keys);
      ASSERT_EQ(native::radix_sort_perm_by_u32(keys), expected) << name << " u32 n=" << n;
      const std::vector<std::uint64_t> wide(keys.begin(), keys.end());
      ASSERT_EQ(native::radix_sort_perm_by_u64(wide), expected) << name << " u64(u32) n=" << n;
    }
    for (const auto& [name, keys] : key_sets<std::uint64_t>(n, n + 1)) {
      ASSERT_EQ(native::radix_sort_perm_by_u64(keys), stable_reference(keys)) << name << " u64 n=" << n;
    }
  }
}

// The parallel permutation sorts give the sequential sorts' permutation on
// any number of threads.
TEST(ParallelRadix, PermutationSortsIndependentOfThreadCount) {
#ifdef NATIVE_SANITIZED
  const std::size_t sizes[] = {2048, 5000, 40000};
#else
  const std::size_t sizes[] = {2048, 2049, 100003, 1000001};
#endif
  for (std::size_t n : sizes) {
    const auto sets32 = key_sets<std::uint32_t>(n, 3 * n);
    const auto sets64 = key_sets<std::uint64_t>(n, 3 * n + 1);
    // The references are built once, outside the arenas: they depend on the keys alone, so each
    // thread count is held to the same answer.
    std::vector<Perm> expected32, expected64;
    for (const auto& set : sets32) expected32.push_back(stable_reference(set.second));
    for (const auto& set : sets64) expected64.push_back(stable_reference(set.second));
    for (int threads : {1, 2, 5, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        for (std::size_t i = 0; i < sets32.size(); ++i) {
          ASSERT_EQ(native::radix_sort_perm_by_u32_par(sets32[i].second), expected32[i])
              << sets32[i].first << " n=" << n << " threads=" << threads;
        }
        for (std::size_t i = 0; i < sets64.size(); ++i) {
          ASSERT_EQ(native::radix_sort_perm_by_u64_par(sets64[i].second), expected64[i])
              << sets64[i].first << " n=" << n << " threads=" << threads;
        }
      });
    }
  }
}

TEST(ParallelRadix, IndexListKeepsItsOrderAmongEqualKeys) {
  const std::vector<std::uint64_t> keys = {5, 5, 1};
  // Index 2 has the smallest key and leads; 1 and 0 tie on key 5 and stay in list order, not index
  // order.
  EXPECT_EQ(native::radix_sort_perm_by_u64_for_indices_par(keys, Perm{1, 0, 2}), (Perm{2, 1, 0}));
  EXPECT_EQ(native::radix_sort_perm_by_u64_for_indices_par(keys, Perm{}), Perm{});
  // One entry: returned as is, its key never read (it may even be out of range).
  EXPECT_EQ(native::radix_sort_perm_by_u64_for_indices_par({}, Perm{7}), Perm{7});
  // Keys given per entry instead of per index.
  const std::vector<std::uint64_t> aligned = {1, 5, 5};
  EXPECT_EQ(native::radix_sort_indices_by_aligned_keys_par(aligned, Perm{2, 1, 0}), (Perm{2, 1, 0}));
  // Here keys pair with entries by position, so the entries are mere labels and may exceed the
  // number of keys: 41 has key 0, 43 has 3, and 40 and 42 tie on 9.
  const std::vector<std::uint64_t> aligned2 = {9, 0, 9, 3};
  EXPECT_EQ(native::radix_sort_indices_by_aligned_keys_par(aligned2, Perm{40, 41, 42, 43}),
            (Perm{41, 43, 40, 42}));
}

// Index lists that repeat entries or name only some keys: every entry is
// placed once, stably by key, on any thread count and chunk count.
TEST(ParallelRadix, RepeatedAndPartialIndexLists) {
#ifdef NATIVE_SANITIZED
  const std::size_t n_keys = 3000;
#else
  const std::size_t n_keys = 200000;
#endif
  std::mt19937_64 gen(99);
  std::vector<std::uint64_t> keys(n_keys);
  // % binds tighter than <<, so each key is a number below 1000 plus a value from 0 to 3 placed in
  // bits 60 and 61. The bits between are zero in every key, and with at most 4000 distinct values
  // ties are frequent in the larger lists.
  for (auto& k : keys) k = gen() % 1000 + (gen() % 4 << 60);
  std::vector<std::pair<std::string, Perm>> lists;
  Perm repeated(2 * n_keys + 17);
  for (auto& i : repeated) i = gen() % n_keys;
  lists.emplace_back("repeated", repeated);
  Perm partial;
  // Takes every third index from the top down, so among equal keys the higher index must come out
  // first; a sort that fell back on index order would fail.
  for (std::uint64_t i = 0; i < n_keys; i += 3) partial.push_back(n_keys - 1 - i);
  lists.emplace_back("partial", partial);
  Perm small(2048);
  for (auto& i : small) i = gen() % 10;  // 2048 entries: one chunk or two
  lists.emplace_back("2048 entries", small);
  for (const auto& [name, list] : lists) {
    Perm expected = list;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
    for (int threads : {1, 2, 8, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        EXPECT_EQ(native::radix_sort_perm_by_u64_for_indices_par(keys, list), expected)
            << name << " threads=" << threads;
      });
    }
  }
}

TEST(ParallelRadix, SignedKeysInSignedOrder) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // MIN, -1 and 0 each appear twice, so the expected list checks signed order and stability
  // together: 3 before 7, 2 before 5, 0 before 4.
  std::vector<std::int64_t> keys = {0, MAX, -1, MIN, 0, -1, 1, MIN};
  EXPECT_EQ(native::radix_sort_perm_by_i64_par(keys), (Perm{3, 7, 2, 5, 0, 4, 6, 1}));
  std::mt19937_64 gen(1);
  keys.resize(50000);
  for (auto& k : keys) k = static_cast<std::int64_t>(gen() % 2001) - 1000;
  keys[100] = MIN;
  keys[200] = MAX;
  EXPECT_EQ(native::radix_sort_perm_by_i64_par(keys), stable_reference(keys));
}

using ParallelRadixDeathTest = ::testing::Test;

TEST(ParallelRadixDeathTest, IndexBeyondTheKeysAborts) {
  // The threadsafe style runs the test binary again for the dying call instead of only forking,
  // which matters in a process that may already have worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Index 3 is the first one past three keys. The list needs two entries, since a single entry is
  // returned without its key being read.
  const std::vector<std::uint64_t> keys = {1, 2, 3};
  EXPECT_DEATH(native::radix_sort_perm_by_u64_for_indices_par(keys, Perm{0, 3}),
               "sort index 3 out of range for 3 keys");
}

}  // namespace

TEST(RowRadix, ColumnsMoveIntoTheStableOrderOfTheirCodes) {
  // The lead column sorted by its code, two other columns carried along:
  // the row index (which shows stability and that every row lands once) and
  // a double. Code ranges of one pass (an odd count, so the rows come back
  // from the buffers), of two, and of the full 64 bits, under several
  // thread counts and chunkings.
#ifdef NATIVE_SANITIZED
  const std::size_t sizes[] = {0, 1, 2, 5000, 140000};
#else
  const std::size_t sizes[] = {0, 1, 2, 70000, 300001};
#endif
  for (std::size_t n : sizes) {
    auto sets = key_sets<std::uint64_t>(n, 5 * n + 3);
    std::mt19937_64 gen(n);
    std::vector<std::uint64_t> v(n);
    for (auto& k : v) k = gen() % 2048;  // 11 bits: one pass
    sets.emplace_back("one pass", v);
    // All codes share bit 40 and differ only in the low 22 bits, twice the 11 bits of the set
    // before.
    for (auto& k : v) k = (std::uint64_t{1} << 40) + gen() % (std::uint64_t{1} << 22);
    sets.emplace_back("two passes above an offset", v);
    for (const auto& [name, keys] : sets) {
      const Perm want = stable_reference(keys);
      std::vector<double> extra(n);
      // Each row gets a different value that a double holds exactly, so an exact comparison finds
      // any row whose payload went elsewhere.
      for (std::size_t i = 0; i < n; ++i) extra[i] = static_cast<double>(i) * 0.5 - 7.0;
      for (int threads : {1, 3, 16}) {
        // The sort rearranges the columns in place, so each thread count starts from fresh copies.
        std::vector<std::uint64_t> lead = keys;
        std::vector<std::uint64_t> rows(n);
        std::iota(rows.begin(), rows.end(), 0);
        std::vector<double> payload = extra;
        tbb::task_arena arena(threads);
        arena.execute([&] {
          native::radix_sort_rows_par([](std::uint64_t k) { return k; },
                                      std::span<std::uint64_t>(lead),
                                      std::span<std::uint64_t>(rows), std::span<double>(payload));
        });
        ASSERT_EQ(rows, want) << name << " n=" << n << " threads=" << threads;
        for (std::size_t j = 0; j < n; ++j) {
          ASSERT_EQ(lead[j], keys[want[j]]) << name << " n=" << n;
          ASSERT_EQ(payload[j], extra[want[j]]) << name << " n=" << n;
        }
      }
    }
  }
}

TEST(RowRadix, SignedCodeGivesSignedOrder) {
  std::vector<std::int64_t> keys = {5, -1, std::numeric_limits<std::int64_t>::min(), 0,
                                    std::numeric_limits<std::int64_t>::max(), -1, 3};
  std::vector<int> tag = {0, 1, 2, 3, 4, 5, 6};
  // Flipping the top bit maps the minimum to 0, -1 to 2^63 - 1, 0 to 2^63 and the maximum to all
  // ones, so unsigned code order equals signed key order. The two -1 rows, tags 1 and 5, must keep
  // their order.
  native::radix_sort_rows_par(
      [](std::int64_t k) { return static_cast<std::uint64_t>(k) ^ 0x8000000000000000ULL; },
      std::span<std::int64_t>(keys), std::span<int>(tag));
  EXPECT_EQ(keys, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -1, -1, 0,
                                             3, 5, std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(tag, (std::vector<int>{2, 1, 5, 3, 6, 0, 4}));
}

// Distinct codes: consecutive ones (a permutation of an offset range, placed
// directly) and ones with gaps (radix passes) give the ascending order, every
// column moved with its lead, on several thread counts.
TEST(RowRadix, DistinctCodesPlacedOrPassedGiveTheAscendingOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    std::uint32_t base;
    std::uint32_t gap;  // distance between consecutive codes
  };
  // The second case runs from 3999930000 to 3999999999, above the signed 32-bit range yet without
  // wrapping. The fourth takes 3, 5, 7 and so on up to 100001, so its range has holes.
  const Case cases[] = {{"permutation from 0", 100003, 0, 1},
                        {"permutation from an offset", 70000, 4000000000u - 70000u, 1},
                        {"two rows swapped", 2, 9, 1},
                        {"every other code", 50000, 3, 2},
                        {"one code", 1, 42, 1}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> codes(c.n);
    for (std::size_t i = 0; i < c.n; ++i) codes[i] = c.base + static_cast<std::uint32_t>(i) * c.gap;
    std::mt19937_64 gen(c.n);
    // The checks below rely on the set of codes alone, so they hold for whatever order the shuffle
    // gives.
    std::shuffle(codes.begin(), codes.end(), gen);
    std::vector<std::int64_t> keys(c.n);
    std::vector<double> values(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      // Both columns are computed from the code, so after the sort each row can be checked without
      // knowing where it came from: code 10 belongs with key -29 and value 2.5.
      keys[i] = static_cast<std::int64_t>(codes[i]) * -3 + 1;
      values[i] = static_cast<double>(codes[i]) * 0.25;
    }
    for (int threads : {1, 3, 16}) {
      std::vector<std::uint32_t> lead = codes;
      std::vector<std::int64_t> k = keys;
      std::vector<double> v = values;
      tbb::task_arena arena(threads);
      arena.execute([&] {
        native::radix_sort_distinct_rows_par(
            [](std::uint32_t x) { return static_cast<std::uint64_t>(x); },
            std::span<std::uint32_t>(lead), std::span<std::int64_t>(k), std::span<double>(v));
      });
      for (std::size_t j = 0; j < c.n; ++j) {
        // With distinct, evenly spaced codes the lead value at j is known outright: base 3 and gap
        // 2 give 11 at j = 4.
        const std::uint32_t want = c.base + static_cast<std::uint32_t>(j) * c.gap;
        ASSERT_EQ(lead[j], want) << c.name << " threads=" << threads << " j=" << j;
        ASSERT_EQ(k[j], static_cast<std::int64_t>(want) * -3 + 1) << c.name << " j=" << j;
        ASSERT_EQ(v[j], static_cast<double>(want) * 0.25) << c.name << " j=" << j;
      }
    }
  }
}
