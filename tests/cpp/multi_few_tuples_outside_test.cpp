// Rows outside the sampled ranges of three key columns: the broader
// few-groups entry gives the partitioned path's result for every
// aggregation, the median too.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "few_groups_test_util.hpp"

namespace {

using namespace few_test;

TEST(FewTuples, RowsOutsideTheSampledRangesMatchThePartitions) {
  const std::size_t n = kRows * 4;
  Columns cols = ranged_columns(n, {{0, 99}, {-20, 20}, {3, 3}}, 71);
  auto& b = const_cast<std::vector<std::int64_t>&>(cols.cols[1]);
  const auto rows = unsampled_rows(n, 500);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    b[rows[k]] = k % 3 == 0 ? std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(k % 7)
                            : -1000;
  }
  check_every_pair_broadly<FixedKey<3>>(cols, 72, "rows outside the sampled ranges");
}

}  // namespace
