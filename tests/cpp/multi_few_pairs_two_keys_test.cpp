// Two key columns of small ranges: the few-groups path gives the partitioned
// path's groups, order, first rows and values for every aggregation it
// serves, on 1, 2 and 16 threads. (A unit of its own: with one key width
// per unit the aggregations' instances compile side by side.)
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "few_groups_test_util.hpp"

namespace {

using namespace few_test;

TEST(FewGroups, TwoKeyColumnsGiveThePartitionsGroups) {
  check_every_pair<FixedKey<2>>(ranged_columns(kRows, {{1, 100}, {-7, 12}}, 2), 12);
}

}  // namespace
