// The few-groups path of the multi-key group-by (directly indexed tables of
// packed tuples instead of the scatter into hash partitions): both sides of
// each of its thresholds; the fallback when the sample misses the range;
// signed zeros of f64 extremes across chunks; first rows; the dispatcher's
// three ways out (collected, deferred, first rows) on inputs that take it.
// The multi_few_pairs_* and
// multi_few_tuples_* tests check that its groups, their order, first rows
// and values are exactly the partitioned path's for every aggregation, and
// where the broader entry gives up.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "few_groups_test_util.hpp"
#include "multi_test_util.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/dispatch.hpp"
#include "radix_groupby/few_groups.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace {

using namespace few_test;

TEST(FewGroups, ThresholdsTakeThePathOnOneSideOnly) {
  struct Case {
    const char* what;
    std::size_t n;
    std::int64_t hi_a, hi_b;  // columns in [0, hi_a] and [0, hi_b]
    FewGroupsLimits limits;
    bool taken;
  };
  // 16 x 16 values pack into exactly 256 places; 16 x 17 need 16 x 32.
  const Case cases[] = {
      {"range at the bound", 4096, 15, 15, {1000, 256, 8, 4096}, true},
      {"range over the bound", 4096, 15, 16, {1000, 256, 8, 4096}, false},
      {"range bound one lower", 4096, 15, 15, {1000, 255, 8, 4096}, false},
      {"rows at the floor", 1000, 3, 3, {1000, 256, 8, 4096}, true},
      {"rows under the floor", 999, 3, 3, {1000, 256, 8, 4096}, false},
      {"eight rows per place", 2048, 15, 15, {1000, 1 << 16, 8, 4096}, true},
      {"under eight rows per place", 2047, 15, 15, {1000, 1 << 16, 8, 4096}, false},
  };
  for (const Case& c : cases) {
    const Columns cols = ranged_columns(c.n, {{0, c.hi_a}, {0, c.hi_b}}, 7);
    const auto values = random_f64(c.n, 8);
    // Make sure both ends of every range occur.
    auto& a = const_cast<std::vector<std::int64_t>&>(cols.cols[0]);
    auto& b = const_cast<std::vector<std::int64_t>&>(cols.cols[1]);
    a[0] = 0;
    b[0] = 0;
    a[1] = c.hi_a;
    b[1] = c.hi_b;
    const auto got = few<FixedKey<2>, Agg::Sum, double>(cols, values, c.limits);
    EXPECT_EQ(got.has_value(), c.taken) << c.what;
    if (got) {
      expect_same_groups(*got, partitioned<FixedKey<2>, native::SumAggF64, double>(cols, values),
                         c.what);
    }
  }
}

TEST(FewGroups, ARangeTheSampleMissesFallsBackToThePartitions) {
  // Every sampled row is in [0, 9]; one row between the sampled stretches
  // is not, and its range needs far more places than allowed.
  const std::size_t n = kRows;
  Columns cols = ranged_columns(n, {{0, 9}, {0, 9}}, 21);
  const_cast<std::vector<std::int64_t>&>(cols.cols[1])[n / 32 + 1000] = 1'000'000'007;
  const auto values = random_i64(n, 22);
  EXPECT_FALSE((few<FixedKey<2>, Agg::Sum, std::int64_t>(cols, values).has_value()));
  // Full-range columns: the sample alone turns the path down.
  const Columns wide = random_columns(n, 2, 1000, 23);
  EXPECT_FALSE((few<FixedKey<2>, Agg::Count, std::int64_t>(wide, values).has_value()));
  // The dispatcher answers both through its partitions.
  EXPECT_EQ((run_groups<Agg::Sum, std::int64_t>(cols, values)),
            (reference<Agg::Sum, std::int64_t>(cols, std::span<const std::int64_t>(values))));
}

TEST(FewGroups, EarlierSignedZeroStaysAcrossChunks) {
  // One group; its rows hold one zero in the first half and the other in
  // the second, so the two meet only when chunk states merge.
  const std::size_t n = 200000;
  const Columns cols = ranged_columns(n, {{3, 3}, {4, 4}}, 31);
  for (const bool negative_first : {false, true}) {
    std::vector<double> values(n);
    for (std::size_t r = 0; r < n; ++r) {
      values[r] = (r < n / 2) == negative_first ? -0.0 : 0.0;
    }
    values[n / 3] = std::numeric_limits<double>::quiet_NaN();
    for (int threads : {1, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const auto mn = few<FixedKey<2>, Agg::Min, double>(cols, values);
        const auto mx = few<FixedKey<2>, Agg::Max, double>(cols, values);
        ASSERT_TRUE(mn && mx);
        ASSERT_EQ(mn->result.values.size(), 1u);
        EXPECT_EQ(std::signbit(mn->result.values[0]), negative_first) << threads;
        EXPECT_EQ(std::signbit(mx->result.values[0]), negative_first) << threads;
        EXPECT_EQ(mn->first_seen_rows[0], 0u);
      });
    }
  }
}

TEST(FewGroups, DispatcherResultsMatchTheReferenceInEveryForm) {
  const Columns cols = ranged_columns(kRows, {{0, 60}, {-3, 3}}, 41);
  for_each_pair([&]<Agg A, class V>() {
    const auto values = random_values<V>(kRows, 42);
    const std::string what = std::string(agg_name(A)) + (std::is_same_v<V, double> ? " f64" : " i64");
    const auto want = reference<A, V>(cols, std::span<const V>(values));
    EXPECT_EQ((run_groups<A, V>(cols, values)), want) << what;
    // The deferred form written column by column.
    auto deferred = native::radix_groupby_dispatch_deferred<A, V>(cols.spans(),
                                                                 std::span<const V>(values));
    ASSERT_EQ(deferred.index(), 0u) << what;
    auto& groups = std::get<0>(deferred);
    const std::size_t count = groups.n_groups();
    std::vector<std::vector<std::int64_t>> key_out(2, std::vector<std::int64_t>(count));
    std::vector<native::ResultType<A, V>> value_out(count);
    std::int64_t* key_ptrs[2] = {key_out[0].data(), key_out[1].data()};
    native::write_partitioned_groups(std::move(groups), key_ptrs, value_out.data());
    std::map<Tuple, std::uint64_t> written;
    for (std::size_t g = 0; g < count; ++g) {
      written.emplace(Tuple{key_out[0][g], key_out[1][g]}, bits(value_out[g]));
    }
    EXPECT_EQ(written, want) << what << " written in columns";
  });
}

TEST(FewGroups, FirstRowsAreEachGroupsSmallestRow) {
  const Columns cols = ranged_columns(kRows, {{0, 300}, {0, 2}}, 51);
  const auto values = random_i64(kRows, 52);
  std::map<Tuple, std::uint64_t> smallest;
  for (std::size_t r = 0; r < kRows; ++r) {
    smallest.emplace(Tuple{cols.cols[0][r], cols.cols[1][r]}, r);
  }
  auto run = native::aggregate_few_groups<FixedKey<2>, native::CountAggI64, std::int64_t>(
      cols.spans(), std::span<const std::int64_t>(values));
  ASSERT_TRUE(run.has_value());
  const auto got = native::collect_few_groups<std::int64_t, std::uint32_t>(std::move(*run));
  ASSERT_EQ(got.first_seen_rows.size(), smallest.size());
  for (std::size_t g = 0; g < got.first_seen_rows.size(); ++g) {
    const Tuple t{got.result.keys_flat[2 * g], got.result.keys_flat[2 * g + 1]};
    EXPECT_EQ(got.first_seen_rows[g], smallest.at(t));
  }
}

}  // namespace
