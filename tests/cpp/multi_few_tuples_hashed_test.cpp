// Full-range tuples numbered by the hashed table, and tuples its sample
// never met: the broader few-groups entry gives the partitioned path's
// result for every aggregation, the median too; and where the entry gives
// up or takes the columns' full ranges; a table grown several times.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "few_groups_test_util.hpp"

namespace {

using namespace few_test;

TEST(FewTuples, HashedTuplesAndTuplesTheSampleMissedMatchThePartitions) {
  const std::size_t n = kRows * 4;
  Columns cols = hashed_columns(n, 700, 61);
  // Tuples of one row, and one of several rows across the chunks, that the
  // table's sample never meets.
  auto& a = const_cast<std::vector<std::int64_t>&>(cols.cols[0]);
  const auto rows = unsampled_rows(n, 300);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    a[rows[k]] = k < 40 ? static_cast<std::int64_t>(k) : -5;
  }
  check_every_pair_broadly<FixedKey<2>>(cols, 62, "hashed tuples");
}

TEST(FewTuples, GivesUpOrTakesTheFullRangesWhenMissingTooMuch) {
  const std::size_t n = kRows * 4;
  const auto values = random_f64(n, 81);
  // More rows outside the sampled ranges than allowed, in ranges that still
  // fit: the columns' ranges are taken and the path gives the partitions'
  // result.
  {
    Columns cols = ranged_columns(n, {{0, 20}, {0, 9}}, 82);
    auto& b = const_cast<std::vector<std::int64_t>&>(cols.cols[1]);
    for (const std::size_t r : unsampled_rows(n, 20000)) {
      b[r] = 12;
    }
    const auto got = few_tuples<FixedKey<2>, Agg::Sum, double>(cols, values);
    ASSERT_TRUE(got.has_value());
    expect_same_groups(*got, partitioned<FixedKey<2>, native::SumAggF64, double>(cols, values),
                       "full ranges after too many misses");
  }
  // Hashed tuples whose sample holds few, while many rows elsewhere have
  // tuples of their own; and about as many tuples as rows: the partitions.
  {
    Columns cols = hashed_columns(n, 300, 83);
    auto& a = const_cast<std::vector<std::int64_t>&>(cols.cols[0]);
    for (const std::size_t r : unsampled_rows(n, 20000)) {
      a[r] = static_cast<std::int64_t>(r);
    }
    EXPECT_FALSE((few_tuples<FixedKey<2>, Agg::Sum, double>(cols, values).has_value()));
    EXPECT_EQ((run_groups<Agg::Sum, double>(cols, values)),
              (reference<Agg::Sum, double>(cols, std::span<const double>(values))));
    const Columns many = hashed_columns(n, n, 84);
    EXPECT_FALSE((few_tuples<FixedKey<2>, Agg::Median, double>(many, values).has_value()));
  }
}

// Hashed tuples in the thousands: the sample's table grows several times
// while blocks of sampled rows are inserted (a growth can fall between the
// hashes of a block and their inserts), and rows of tuples the sample never
// met are folded from what was taken of them during the pass.
TEST(FewTuples, TableGrownWhileSampledAndUnsampledTuplesMatchThePartitions) {
  const std::size_t n = kRows * 4;
  // 5000 ids: the table grows past 512, 1024, 2048 and 4096 tuples.
  Columns cols = hashed_columns(n, 5000, 91);
  auto& a = const_cast<std::vector<std::int64_t>&>(cols.cols[0]);
  auto& b = const_cast<std::vector<std::int64_t>&>(cols.cols[1]);
  // Unsampled rows: tuples of their own, one of them at the extremes of
  // i64 and one spread over every stretch, so over every chunk.
  const auto rows = unsampled_rows(n, 640);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::size_t r = rows[k];
    if (k % 4 == 0) {
      a[r] = -7;
      b[r] = 11;
    } else if (k % 4 == 1) {
      a[r] = std::numeric_limits<std::int64_t>::min();
      b[r] = std::numeric_limits<std::int64_t>::max();
    } else {
      a[r] = static_cast<std::int64_t>(k);
    }
  }
  check_every_pair_broadly<FixedKey<2>>(cols, 92, "grown table");
}

}  // namespace
