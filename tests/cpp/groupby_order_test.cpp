// Reorders of single-key results by key and by first row.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "groupby/order.hpp"

namespace gb = native::groupby;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Groups with keys `keys` and values that name their original position.
gb::SingleGroupByResult<double> numbered(std::vector<std::int64_t> keys) {
  gb::SingleGroupByResult<double> r;
  r.values.resize(keys.size());
  // The values 0.0, 1.0, 2.0 and so on act as labels: after a reorder, values[i] names the old
  // position of the group now at i.
  std::iota(r.values.begin(), r.values.end(), 0.0);
  // The keys are moved last because the resize above still reads their count.
  r.keys = std::move(keys);
  return r;
}

// The stable sort of positions by key, applied.
template <class K>
std::vector<std::size_t> stable_positions(const std::vector<K>& keys) {
  // p[i] is the old position of the element that belongs at i, so keys {5, -3, 0} give {1, 2, 0}.
  std::vector<std::size_t> p(keys.size());
  std::iota(p.begin(), p.end(), std::size_t{0});
  // Equal keys keep ascending old positions, which leaves exactly one right answer even with
  // duplicates.
  std::stable_sort(p.begin(), p.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return p;
}

// The value shows which group landed at i, and the key shows that it travelled with its value. A
// failed ASSERT leaves only this helper, not the test that called it.
void expect_positions(const gb::SingleGroupByResult<double>& r,
                      const std::vector<std::int64_t>& old_keys,
                      const std::vector<std::size_t>& want) {
  ASSERT_EQ(r.keys.size(), want.size());
  ASSERT_EQ(r.values.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(r.values[i], static_cast<double>(want[i])) << i;
    ASSERT_EQ(r.keys[i], old_keys[want[i]]) << i;
  }
}

}  // namespace

TEST(ReorderByKey, AscendingSignedOrder) {
  auto r = numbered({5, -3, 0});
  gb::reorder_single_result_by_key(r);
  EXPECT_EQ(r.keys, (std::vector<std::int64_t>{-3, 0, 5}));
  EXPECT_EQ(r.values, (std::vector<double>{1.0, 2.0, 0.0}));

  gb::SingleGroupByResult<std::int64_t> one{{42}, {-7}};
  gb::reorder_single_result_by_key(one);
  EXPECT_EQ(one.keys, (std::vector<std::int64_t>{42}));
  EXPECT_EQ(one.values, (std::vector<std::int64_t>{-7}));

  // No values: left as it is, whatever the keys hold.
  gb::SingleGroupByResult<double> none{{3, 1, 2}, {}};
  gb::reorder_single_result_by_key(none);
  EXPECT_EQ(none.keys, (std::vector<std::int64_t>{3, 1, 2}));
}

TEST(ReorderByKey, SameRuleOnBothSidesOfEachAlgorithmBound) {
  std::mt19937_64 rng(11);
  // n is at least 2, so the two extreme keys planted below never share a slot.
  for (std::size_t n : {2u, 20u, 21u, 64u, 2047u, 2048u, 5000u, 70000u}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<std::int64_t> keys(n);
      for (auto& k : keys) {
        k = static_cast<std::int64_t>(rng());
      }
      if (shape == 1) {
        std::sort(keys.begin(), keys.end());
      } else if (shape == 2) {
        std::sort(keys.rbegin(), keys.rend());
      } else if (shape == 3) {
        for (auto& k : keys) {
          // The remainder takes the sign of k, so at most nine keys remain, -4 to 4, and ties are
          // certain from 20 rows on.
          k %= 5;  // equal keys keep their relative order
        }
      }
      // Written after the shaping, so that each shape starts with the largest key and ends with
      // the smallest. Both must cross the whole array, and an unsigned comparison would place kMin
      // above kMax.
      keys[0] = kMax;
      keys[n - 1] = kMin;
      for (int threads : {1, 4}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
          auto r = numbered(keys);
          gb::reorder_single_result_by_key(r);
          expect_positions(r, keys, stable_positions(keys));
          EXPECT_EQ(r.keys.front(), kMin);
          EXPECT_EQ(r.keys.back(), kMax);
        });
      }
    }
  }
}

TEST(ReorderByFirstSeen, AscendingFirstRowAndFirstRowsUntouched) {
  auto r = numbered({10, 11, 12});
  // rows[i] is the first row of group i: group 1 (row 0) comes first, then group 2 (row 3), then
  // group 0 (row 7).
  const std::vector<std::uint32_t> rows = {7, 0, 3};
  gb::reorder_single_result_by_first_seen_u32(r, rows);
  EXPECT_EQ(r.keys, (std::vector<std::int64_t>{11, 12, 10}));
  EXPECT_EQ(r.values, (std::vector<double>{1.0, 2.0, 0.0}));
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{7, 0, 3}));

  gb::SingleGroupByResult<std::int64_t> ri{{10, 11, 12}, {0, 1, 2}};
  const std::vector<std::uint64_t> rows64 = {7, 0, 3};
  gb::reorder_single_result_by_first_seen_u64(ri, rows64);
  EXPECT_EQ(ri.keys, (std::vector<std::int64_t>{11, 12, 10}));
  EXPECT_EQ(ri.values, (std::vector<std::int64_t>{1, 2, 0}));

  gb::SingleGroupByResult<double> none{{3, 1}, {}};
  gb::reorder_single_result_by_first_seen_u32(none, std::span<const std::uint32_t>());
  EXPECT_EQ(none.keys, (std::vector<std::int64_t>{3, 1}));
}

TEST(ReorderByFirstSeen, LargeResultsSortInParallel) {
  // Distinct first rows from a large row range, on both sides of the size
  // from which the permutation is computed in parallel, for both widths.
  std::mt19937_64 rng(5);
  for (std::size_t n : {65535u, 65536u, 300000u}) {
    // The pool holds 3n consecutive row numbers from 2^33 up. The n taken after the shuffle are
    // distinct, so no tie can blur the expected order.
    std::vector<std::uint64_t> all(n * 3);
    std::iota(all.begin(), all.end(), std::uint64_t{1} << 33);
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<std::uint64_t> rows64(all.begin(), all.begin() + n);
    std::vector<std::uint32_t> rows32(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Shifts the rows into [4000000000 - 3n, 4000000000), which fits 32 bits but lies above
      // 2^31. The relative order is kept, so both widths must yield the same permutation.
      rows32[i] =
          static_cast<std::uint32_t>(rows64[i] - (std::uint64_t{1} << 33) + 4000000000u - n * 3);
    }
    std::vector<std::int64_t> keys(n);
    for (auto& k : keys) {
      k = static_cast<std::int64_t>(rng());
    }
    // The expected order is computed without regard to the arena, so the result may not vary with
    // the thread count.
    for (int threads : {1, 3, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        auto a = numbered(keys);
        gb::reorder_single_result_by_first_seen_u64(a, rows64);
        expect_positions(a, keys, stable_positions(rows64));
        auto b = numbered(keys);
        gb::reorder_single_result_by_first_seen_u32(b, rows32);
        expect_positions(b, keys, stable_positions(rows32));
      });
    }
  }
}
