// Full-range tuples numbered by the hashed table, and tuples its sample
// never met: the broader few-groups entry gives the partitioned path's
// result for every aggregation, the median too.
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

}  // namespace
