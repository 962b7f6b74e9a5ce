// Three key columns (a constant one, and i64 extremes of small span): the
// few-groups path gives the partitioned path's groups, order, first rows and
// values for every aggregation it serves, on 1, 2 and 16 threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "few_groups_test_util.hpp"

namespace {

using namespace few_test;

TEST(FewGroups, ThreeKeyColumnsGiveThePartitionsGroups) {
  // A constant column, and i64 extremes that still span little.
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  check_every_pair<FixedKey<3>>(ranged_columns(kRows, {{MIN, MIN + 9}, {5, 5}, {0, 40}}, 3), 13);
}

}  // namespace
