/*
 * Checks the two orders a group-by result can be put in: ascending by key tuple, and by the row at
 * which a group was first seen. Small builders make results whose right order is known beforehand,
 * from a separate sort of (row, value) pairs or from keys and values computed from a group's rank.
 * Both operations work in place, so tests copy a result first where they need its stored form
 * again. A first-seen reorder ends in one of two states: moved vectors with an empty `order`, or
 * untouched vectors with a permutation in `order`. Group counts lie on both sides of the switches
 * between these paths, and arenas of several thread limits must agree.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "radix_groupby/order.hpp"

namespace {

using native::MultiGroupByResult;
using Perm = std::vector<std::uint64_t>;
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// Keys are row-major: group g owns the n_keys values from g * n_keys on. The sizes are not checked
// against each other, which lets the death tests build inconsistent results, and `order` is left
// unset.
template <class V>
MultiGroupByResult<V> make_result(std::vector<std::int64_t> keys, std::vector<V> values,
                                  std::uint64_t n_keys) {
  MultiGroupByResult<V> r;
  r.keys_flat.assign(keys.begin(), keys.end());
  r.values.assign(values.begin(), values.end());
  r.n_keys = n_keys;
  return r;
}

// The elements of a result buffer as a plain vector, for comparisons.
template <class T, class A>
std::vector<T> vec(const std::vector<T, A>& v) {
  // Vectors with different allocators are different types and cannot be compared with ==, hence
  // the copy into the default one.
  return std::vector<T>(v.begin(), v.end());
}

template <class A>
std::vector<std::uint64_t> bits_of(const std::vector<double, A>& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
  return out;
}

// A result of n groups with distinct random key rows of k columns drawn
// from a small range (many ties in every column), the extremes included,
// and values that identify each group.
MultiGroupByResult<std::int64_t> random_result(std::size_t n, std::uint64_t k, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::set<std::vector<std::int64_t>> seen;
  MultiGroupByResult<std::int64_t> r;
  r.n_keys = k;
  const std::vector<std::int64_t> special = {I64_MIN, -1, 0, I64_MAX};
  // Repeated rows are thrown away and drawn again, so the loop ends only if at least n distinct
  // rows of k columns can be drawn. Callers must keep n well below that number for small k.
  while (r.values.size() < n) {
    std::vector<std::int64_t> row(k);
    for (auto& v : row) {
      v = gen() % 8 == 0 ? special[gen() % 4] : static_cast<std::int64_t>(gen() % 101) - 50;
    }
    if (seen.insert(row).second) {
      r.keys_flat.insert(r.keys_flat.end(), row.begin(), row.end());
      // The size is read before the push, so the values run 1, 11, 21 and so on, no two alike. A
      // value that ends up beside the wrong key row therefore shows.
      r.values.push_back(static_cast<std::int64_t>(r.values.size()) * 10 + 1);
    }
  }
  return r;
}

// The sorted result, by an independent route: sort (row, value) pairs.
MultiGroupByResult<std::int64_t> reference_sort(const MultiGroupByResult<std::int64_t>& r) {
  const std::size_t k = r.n_keys;
  std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> rows;
  for (std::size_t g = 0; g < r.values.size(); ++g) {
    rows.emplace_back(std::vector<std::int64_t>(r.keys_flat.begin() + g * k,
                                                r.keys_flat.begin() + (g + 1) * k),
                      r.values[g]);
  }
  // Vectors compare lexicographically, column 0 first and as signed numbers, which is the order
  // expected of the sort under test. With distinct key rows the value in the pair never decides.
  std::sort(rows.begin(), rows.end());
  MultiGroupByResult<std::int64_t> out;
  out.n_keys = k;
  for (const auto& [row, v] : rows) {
    out.keys_flat.insert(out.keys_flat.end(), row.begin(), row.end());
    out.values.push_back(v);
  }
  return out;
}

TEST(CompareKeyRows, ColumnZeroFirstThenIndex) {
  // Four rows of two columns: (2,-1), (-3,7), (2,-5), (2,-1). Rows 0 and 3 are equal, so the
  // smaller index wins: 0 precedes 3 but not the reverse, and no row precedes itself, as a strict
  // ordering requires.
  const std::vector<std::int64_t> keys = {2, -1, -3, 7, 2, -5, 2, -1};
  EXPECT_TRUE(native::compare_key_rows(keys, 2, 1, 0));   // -3 < 2
  EXPECT_TRUE(native::compare_key_rows(keys, 2, 2, 0));   // (2,-5) < (2,-1)
  EXPECT_TRUE(native::compare_key_rows(keys, 2, 0, 3));   // equal rows: index
  EXPECT_FALSE(native::compare_key_rows(keys, 2, 3, 0));
  EXPECT_FALSE(native::compare_key_rows(keys, 2, 0, 0));
  EXPECT_TRUE(native::compare_key_rows({}, 0, 4, 9));     // no columns: index order
}

TEST(SortGroupbyResult, KeyTupleExample) {
  // The rows (2,-1), (-3,7), (2,-5), (-3,0) carry NaN, -0.0, 1.5 and infinity. Sorted, they come
  // from groups 3, 1, 2, 0, so the values must read infinity, -0.0, 1.5, NaN.
  auto r = make_result<double>({2, -1, -3, 7, 2, -5, -3, 0},
                               {std::nan(""), -0.0, 1.5, std::numeric_limits<double>::infinity()}, 2);
  native::sort_groupby_result(r);
  EXPECT_EQ(vec(r.keys_flat), (std::vector<std::int64_t>{-3, 0, -3, 7, 2, -5, 2, -1}));
  // Values move with their groups, bit for bit.
  const std::vector<double> expected = {std::numeric_limits<double>::infinity(), -0.0, 1.5,
                                        std::nan("")};
  EXPECT_EQ(bits_of(r.values), bits_of(expected));
  EXPECT_FALSE(r.order.has_value());
  EXPECT_EQ(r.n_keys, 2u);
}

TEST(SortGroupbyResult, ZeroAndOneGroup) {
  // Zero groups: nothing to reorder; a stray pending permutation is dropped
  // so that the result is in its final order afterwards.
  auto empty = make_result<std::int64_t>({}, {}, 3);
  empty.order = Perm{};
  native::sort_groupby_result(empty);
  EXPECT_TRUE(empty.keys_flat.empty());
  EXPECT_TRUE(empty.values.empty());
  EXPECT_FALSE(empty.order.has_value());
  EXPECT_EQ(empty.n_keys, 3u);

  auto one = make_result<std::int64_t>({I64_MIN, I64_MAX}, {-7}, 2);
  // A single group has nothing to move either, yet its pending permutation must still be cleared.
  one.order = Perm{0};
  native::sort_groupby_result(one);
  EXPECT_EQ(vec(one.keys_flat), (std::vector<std::int64_t>{I64_MIN, I64_MAX}));
  EXPECT_EQ(vec(one.values), (std::vector<std::int64_t>{-7}));
  EXPECT_FALSE(one.order.has_value());
}

// 2047 groups take the comparison path, 2048 and more the radix path; both
// give the reference order, whatever the stored order and thread count.
TEST(SortGroupbyResult, BothPathsMatchTheReference) {
  std::vector<std::size_t> sizes = {2, 2047, 2048};
#ifndef NATIVE_SANITIZED
  sizes.push_back(60000);
#endif
  for (std::size_t n : sizes) {
    for (std::uint64_t k : {1ULL, 2ULL, 3ULL}) {
      // Distinct rows available: 105 for one column, 105^2 for two.
      if ((k == 1 && n > 100) || (k == 2 && n > 5000)) continue;
      const auto original = random_result(n, k, n * 7 + k);
      const auto expected = reference_sort(original);
      for (int threads : {1, 2, 16}) {
        // The arena caps how many threads can join parallel work started inside execute, so the
        // same sort runs with a limit of 1, 2 and 16.
        tbb::task_arena arena(threads);
        arena.execute([&] {
          auto r = original;
          native::sort_groupby_result(r);
          EXPECT_EQ(r.keys_flat, expected.keys_flat) << n << " " << k << " " << threads;
          EXPECT_EQ(r.values, expected.values) << n << " " << k << " " << threads;
          // Sorting again changes nothing.
          native::sort_groupby_result(r);
          EXPECT_EQ(r.values, expected.values);
        });
      }
      // Another stored order of the same groups sorts to the same output.
      auto reversed = original;
      // Group g takes the key row and the value of group n-1-g, so both stay paired while the
      // stored order is turned round.
      for (std::size_t g = 0; g < n; ++g) {
        std::copy_n(original.keys_flat.begin() + (n - 1 - g) * k, k, reversed.keys_flat.begin() + g * k);
        reversed.values[g] = original.values[n - 1 - g];
      }
      // All zeros is no permutation: applying it would repeat group 0 everywhere, and the
      // comparisons below would fail.
      reversed.order = Perm(n, 0);  // pending, not applied by the sort
      native::sort_groupby_result(reversed);
      EXPECT_EQ(reversed.keys_flat, expected.keys_flat);
      EXPECT_EQ(reversed.values, expected.values);
      EXPECT_FALSE(reversed.order.has_value());
    }
  }
}

TEST(SortGroupbyResult, ExtremeKeysOnBothPaths) {
  // 4 groups take the comparison path and 4096 the radix path.
  for (std::size_t n : {4u, 4096u}) {
    std::vector<std::int64_t> keys(n);
    std::vector<std::int64_t> values(n);
    for (std::size_t g = 0; g < n; ++g) {
      // Distinct, and none of them equal to the extremes placed below.
      keys[g] = (static_cast<std::int64_t>(n / 2) - static_cast<std::int64_t>(g)) * 1000 + 7;
      values[g] = static_cast<std::int64_t>(g);
    }
    // The generated keys are multiples of 1000 plus 7, so none is -1 or 0. With n = 4 these four
    // assignments replace every key.
    keys[0] = I64_MAX;
    keys[1] = -1;
    keys[2] = I64_MIN;
    keys[3] = 0;
    auto r = make_result<std::int64_t>(keys, values, 1);
    native::sort_groupby_result(r);
    EXPECT_EQ(r.keys_flat.front(), I64_MIN);
    EXPECT_EQ(r.keys_flat.back(), I64_MAX);
    EXPECT_TRUE(std::is_sorted(r.keys_flat.begin(), r.keys_flat.end())) << n;
    // Nothing lies between -1 and 0, so they must end up adjacent. An order by unsigned bits would
    // put -1 after I64_MAX instead.
    const auto minus_one = std::find(r.keys_flat.begin(), r.keys_flat.end(), -1);
    ASSERT_NE(minus_one, r.keys_flat.end());
    EXPECT_EQ(*(minus_one + 1), 0);
  }
}

TEST(SortGroupbyResult, NoKeyColumnsKeepsTheStoredOrder) {
  // Without key columns all groups tie and only the stored index can order them. The rising values
  // reveal any move, at one size below the radix threshold and one above it.
  for (std::size_t n : {5u, 3000u}) {
    std::vector<double> values(n);
    std::iota(values.begin(), values.end(), 0.0);
    auto r = make_result<double>({}, values, 0);
    native::sort_groupby_result(r);
    EXPECT_EQ(vec(r.values), values);
    EXPECT_TRUE(r.keys_flat.empty());
  }
}

TEST(FirstSeenReorder, SmallExampleAtOnce) {
  auto r = make_result<double>({10, 11, 20, 21, 30, 31}, {1.0, 2.0, 3.0}, 2);
  // Group 1 was seen at row 0, group 2 at row 3 and group 0 at row 7, so the output takes groups
  // 1, 2, 0.
  const std::vector<std::uint32_t> first = {7, 0, 3};
  native::reorder_result_by_first_seen_u32(r, first);
  EXPECT_EQ(vec(r.keys_flat), (std::vector<std::int64_t>{20, 21, 30, 31, 10, 11}));
  EXPECT_EQ(vec(r.values), (std::vector<double>{2.0, 3.0, 1.0}));
  EXPECT_FALSE(r.order.has_value());

  auto r64 = make_result<double>({10, 11, 20, 21, 30, 31}, {1.0, 2.0, 3.0}, 2);
  const std::vector<std::uint64_t> first64 = {7, 0, 3};
  native::reorder_result_by_first_seen_u64(r64, first64);
  EXPECT_EQ(r64.keys_flat, r.keys_flat);
  EXPECT_EQ(r64.values, r.values);
}

TEST(FirstSeenReorder, ZeroGroupsUnchanged) {
  auto r = make_result<std::int64_t>({}, {}, 2);
  native::reorder_result_by_first_seen_u32(r, {});
  native::reorder_result_by_first_seen_u64(r, {});
  EXPECT_TRUE(r.keys_flat.empty());
  EXPECT_TRUE(r.values.empty());
  EXPECT_FALSE(r.order.has_value());
  EXPECT_EQ(r.n_keys, 2u);
}

// A concatenation of n groups of k columns whose first rows are a random
// permutation of spaced-out row numbers.
struct FirstSeenCase {
  MultiGroupByResult<std::int64_t> result;
  // Both vectors hold the same row numbers in two widths, so one case can feed the u32 and the u64
  // function.
  std::vector<std::uint32_t> first32;
  std::vector<std::uint64_t> first64;
};

FirstSeenCase first_seen_case(std::size_t n, std::uint64_t k, std::uint64_t seed) {
  FirstSeenCase c;
  c.result.n_keys = k;
  c.result.keys_flat.resize(n * k);
  c.result.values.resize(n);
  std::vector<std::uint64_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0);
  std::mt19937_64 gen(seed);
  std::shuffle(rows.begin(), rows.end(), gen);
  // rows[g] is the rank of group g in first-seen order, and everything else follows from it. Rank
  // 5 with two columns gives first row 16, keys 500 and 501, and value -5. Ranks do not share keys
  // as long as k stays at or below 100.
  for (std::size_t g = 0; g < n; ++g) {
    c.first64.push_back(rows[g] * 3 + 1);
    c.first32.push_back(static_cast<std::uint32_t>(rows[g] * 3 + 1));
    for (std::size_t col = 0; col < k; ++col) {
      c.result.keys_flat[g * k + col] = static_cast<std::int64_t>(rows[g] * 100 + col);
    }
    c.result.values[g] = -static_cast<std::int64_t>(rows[g]);
  }
  return c;
}

// In first-seen order, group j is the one first seen at row j*3+1.
void expect_first_seen_order(std::span<const std::int64_t> keys,
                             std::span<const std::int64_t> values, std::uint64_t k) {
  for (std::size_t j = 0; j < values.size(); ++j) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(values[j], -static_cast<std::int64_t>(j)) << j;
    for (std::size_t col = 0; col < k; ++col) {
      ASSERT_EQ(keys[j * k + col], static_cast<std::int64_t>(j * 100 + col)) << j;
    }
  }
}

TEST(FirstSeenReorder, EagerUpToTheCellBoundDeferredAbove) {
  struct Case {
    std::size_t n;
    std::uint64_t k;
    bool deferred;
  };
  // The bound counts cells, groups times columns: 200000 is still reordered at once, while 200001,
  // 200010 and 200002 cells are deferred.
  const Case cases[] = {
      {200000, 1, false}, {100000, 2, false}, {20000, 10, false},
      {200001, 1, true},  {20001, 10, true},  {100001, 2, true},
  };
  for (const Case& tc : cases) {
    for (bool wide : {false, true}) {
      FirstSeenCase c = first_seen_case(tc.n, tc.k, tc.n + tc.k);
      const auto stored_keys = c.result.keys_flat;
      const auto stored_values = c.result.values;
      if (wide) {
        native::reorder_result_by_first_seen_u64(c.result, c.first64);
      } else {
        native::reorder_result_by_first_seen_u32(c.result, c.first32);
      }
      SCOPED_TRACE(::testing::Message() << tc.n << " groups x " << tc.k << (wide ? " u64" : " u32"));
      // Must be fatal, since the deferred branch dereferences `order`.
      ASSERT_EQ(c.result.order.has_value(), tc.deferred);
      if (!tc.deferred) {
        expect_first_seen_order(c.result.keys_flat, c.result.values, tc.k);
        continue;
      }
      // Deferred: the vectors stay in concatenation order, and reading them
      // through the permutation gives the first-seen order.
      EXPECT_EQ(c.result.keys_flat, stored_keys);
      EXPECT_EQ(c.result.values, stored_values);
      const Perm& order = *c.result.order;
      ASSERT_EQ(order.size(), tc.n);
      std::vector<std::int64_t> keys(tc.n * tc.k), values(tc.n);
      for (std::size_t g = 0; g < tc.n; ++g) {
        // order[g] is the stored index of the group that belongs at output position g, not the
        // position to which group g moves. First rows {7, 0, 3} would give {1, 2, 0}.
        values[g] = stored_values[order[g]];
        for (std::size_t col = 0; col < tc.k; ++col) {
          keys[g * tc.k + col] = stored_keys[order[g] * tc.k + col];
        }
      }
      expect_first_seen_order(keys, values, tc.k);
    }
  }
}

TEST(FirstSeenReorder, SamePermutationOnAnyThreadCount) {
#ifdef NATIVE_SANITIZED
  // 70000 groups of three columns make 210000 cells, just past the bound of 200000, so a
  // permutation is still produced.
  const std::size_t n = 70000;
#else
  const std::size_t n = 1000000;
#endif
  // Three key columns: above the eager bound even at the smaller size.
  const FirstSeenCase base = first_seen_case(n, 3, 4);
  Perm reference;
  for (int threads : {1, 2, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      FirstSeenCase a = base;
      FirstSeenCase b = base;
      native::reorder_result_by_first_seen_u32(a.result, a.first32);
      native::reorder_result_by_first_seen_u64(b.result, b.first64);
      ASSERT_TRUE(a.result.order.has_value());
      ASSERT_TRUE(b.result.order.has_value());
      EXPECT_EQ(*a.result.order, *b.result.order);
      // The single-thread pass fills the reference and the later arenas are compared with it.
      // execute returns only after the lambda has run, so capturing by reference is fine.
      if (reference.empty()) reference = *a.result.order;
      EXPECT_EQ(*a.result.order, reference) << threads;
    });
  }
}

TEST(FirstSeenReorder, NoKeyColumnsReordersValuesAtOnce) {
  auto r = make_result<double>({}, {1.0, 2.0, 3.0}, 0);
  // Zero columns mean zero cells, so the reorder is immediate, but the values still move: rows 2,
  // 5, 9 belong to groups 2, 0, 1.
  const std::vector<std::uint64_t> first = {5, 9, 2};
  native::reorder_result_by_first_seen_u64(r, first);
  EXPECT_FALSE(r.order.has_value());
  EXPECT_TRUE(r.keys_flat.empty());
  EXPECT_EQ(vec(r.values), (std::vector<double>{3.0, 1.0, 2.0}));
}

TEST(FirstSeenReorder, OverflowingCellCountDefers) {
  // n_groups * n_keys does not fit in 64 bits: the permutation is kept.
  auto r = make_result<double>({}, {1.0, 2.0}, std::uint64_t{1} << 63);
  const std::vector<std::uint32_t> first = {4, 1};
  native::reorder_result_by_first_seen_u32(r, first);
  ASSERT_TRUE(r.order.has_value());
  EXPECT_EQ(*r.order, (Perm{1, 0}));
  EXPECT_EQ(vec(r.values), (std::vector<double>{1.0, 2.0}));
}

using OrderDeathTest = ::testing::Test;

TEST(OrderDeathTest, BrokenResultsAbort) {
  // The threadsafe style starts the test program afresh for each death check instead of only
  // forking, which matters once earlier tests have started TBB worker threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Four values in two columns are rows 0 and 1, so index 2 is the first one out of range.
  EXPECT_DEATH(native::compare_key_rows(std::vector<std::int64_t>{1, 2, 3, 4}, 2, 0, 2),
               "key row index out of range");
  auto short_keys = make_result<double>({1, 2, 3}, {1.0, 2.0}, 2);
  EXPECT_DEATH(native::sort_groupby_result(short_keys), "holds 3 key values for 2 groups");
  auto r = make_result<double>({1, 2}, {1.0, 2.0}, 1);
  // One first-seen row for two groups: the lengths must match.
  const std::vector<std::uint64_t> one_row = {0};
  EXPECT_DEATH(native::reorder_result_by_first_seen_u64(r, one_row), "first-seen rows differ");
}

}  // namespace
