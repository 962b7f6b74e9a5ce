// Keys packed into fewer words than columns: the partition stages give
// exactly the groups, their order, the values and the first rows of the
// unpacked keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "packing_test_util.hpp"

namespace {

using namespace packing_test;
using native::CompositeKey;
using native::FixedKey;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

TEST(KeyPacking, PackedWordsGiveTheGroupsOrderAndValuesOfPlainKeys) {
  const std::size_t n = 30000;
  // 40 + 24 | 41 bits: two words for three columns.
  const Columns three =
      spread_columns(n, {0, -5, I64_MIN},
                     {(std::int64_t{1} << 40) - 1, 1 << 23, I64_MIN + (std::int64_t{1} << 40)}, 1);
  // Six columns of 30 bits: three words.
  const Columns six = spread_columns(n, std::vector<std::int64_t>(6, -7),
                                     std::vector<std::int64_t>(6, (1 << 30) - 8), 2);
  // Eleven columns of 12 bits: three words (5 + 5 + 1 columns).
  const Columns eleven = spread_columns(n, std::vector<std::int64_t>(11, 0),
                                        std::vector<std::int64_t>(11, 4095), 3);
  const auto f64 = random_f64(n, 4);
  const auto i64 = random_i64(n, 5);
  expect_packed_equals_unpacked<FixedKey<3>, Agg::Sum>(three, f64);
  expect_packed_equals_unpacked<FixedKey<3>, Agg::Median>(three, i64);
  expect_packed_equals_unpacked<FixedKey<6>, Agg::Var>(six, f64);
  expect_packed_equals_unpacked<FixedKey<6>, Agg::Min>(six, f64);
  expect_packed_equals_unpacked<FixedKey<6>, Agg::Count>(six, i64);
  expect_packed_equals_unpacked<CompositeKey, Agg::Prod>(eleven, i64);
  expect_packed_equals_unpacked<CompositeKey, Agg::Mean>(eleven, f64);
}

}  // namespace
