// Keys packed into one word: the partition stages give exactly the groups,
// their order, the values and the first rows of the unpacked keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "packing_test_util.hpp"

namespace {

using namespace packing_test;
using native::CompositeKey;
using native::FixedKey;

// Builds three sets of key columns that each need at most 64 bits per row, and compares packed
// with unpacked grouping for two fixed widths and the variable-length key.
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

TEST(KeyPacking, PackedKeysGiveTheGroupsOrderAndValuesOfPlainKeys) {
  const std::size_t n = 30000;
  // The constant column needs no bits, which leaves all 64 for the full-range one: the tightest
  // fit.
  const Columns two = ranged_columns(n, {-3, I64_MIN}, {-3, I64_MAX}, 5);
  // 41, 101 and 3 possible values take 6 + 7 + 2 = 15 bits.
  const Columns three = ranged_columns(n, {0, -50, 10}, {40, 50, 12}, 6);
  // One bit per column allows at most 2048 tuples, so the 30000 rows must repeat keys.
  const Columns eleven =
      ranged_columns(n, std::vector<std::int64_t>(11, 0), std::vector<std::int64_t>(11, 1), 7);
  const auto f64 = random_f64(n, 8);
  const auto i64 = random_i64(n, 9);
  expect_packed_equals_unpacked<FixedKey<2>, Agg::Sum>(two, f64);
  expect_packed_equals_unpacked<FixedKey<2>, Agg::Count>(two, i64);
  expect_packed_equals_unpacked<FixedKey<3>, Agg::Mean>(three, f64);
  expect_packed_equals_unpacked<FixedKey<3>, Agg::Median>(three, i64);
  expect_packed_equals_unpacked<FixedKey<3>, Agg::Prod>(three, i64);
  expect_packed_equals_unpacked<CompositeKey, Agg::Std>(eleven, f64);
  expect_packed_equals_unpacked<CompositeKey, Agg::Max>(eleven, i64);
}

}  // namespace
