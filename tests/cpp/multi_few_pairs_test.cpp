// One key column of a small range: the few-groups path gives the
// partitioned path's groups, order, first rows and values for every
// aggregation it serves, on 1, 2 and 16 threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "few_groups_test_util.hpp"

namespace {

using namespace few_test;

TEST(FewGroups, SameGroupsOrderFirstRowsAndValuesAsThePartitions) {
  // A range with negative values.
  check_every_pair<FixedKey<1>>(ranged_columns(kRows, {{-500, 1500}}, 1), 11);
}

}  // namespace
