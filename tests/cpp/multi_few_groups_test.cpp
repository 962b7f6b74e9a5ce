// The few-groups path of the multi-key group-by (directly indexed tables of
// packed tuples instead of the scatter into hash partitions): its groups,
// their order, first rows and values are exactly those of the partitioned
// path for every aggregation it serves, on any thread count; both sides of
// each of its thresholds; the fallback when the sample misses the range;
// signed zeros of f64 extremes across chunks; and the dispatcher's three
// ways out (collected, deferred, first rows) on inputs that take it.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/dispatch.hpp"
#include "radix_groupby/few_groups.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace {

using namespace multi_test;
using native::CollectedGroups;
using native::FewGroupsLimits;
using native::FixedKey;

// Rows enough for the default row floor of the path.
constexpr std::size_t kRows = 70000;

// Columns with values in [lo[c], hi[c]], uniformly drawn.
Columns ranged_columns(std::size_t n, std::vector<std::pair<std::int64_t, std::int64_t>> ranges,
                       std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::int64_t>> cols;
  for (const auto& [lo, hi] : ranges) {
    std::vector<std::int64_t> col(n);
    const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
    for (auto& x : col) {
      x = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + rng() % span);
    }
    cols.push_back(std::move(col));
  }
  return Columns(std::move(cols));
}

// The partitioned path's groups with their first rows, in its order.
template <class Key, class State, class V>
CollectedGroups<typename State::Out, std::uint64_t> partitioned(const Columns& c,
                                                                const std::vector<V>& values) {
  auto rows = native::partition_columns<Key, V>(c.spans(), std::span<const V>(values),
                                                native::state_reads_value<State>, true);
  const auto keys = rows.key_views();
  const native::PartitionContext<V> ctx{rows.offsets, keys, rows.values};
  auto parts = native::run_partitions_of<Key, State, V>(ctx, rows.packing);
  return native::concat_partition_groups<Key, typename State::Out, std::uint64_t>(
      std::move(parts), rows.offsets, keys, rows.row_ids, c.cols.size(),
      rows.packing ? &*rows.packing : nullptr);
}

template <class Out>
void expect_same_groups(const CollectedGroups<Out, std::uint64_t>& got,
                        const CollectedGroups<Out, std::uint64_t>& want, const std::string& what) {
  ASSERT_EQ(got.result.values.size(), want.result.values.size()) << what;
  EXPECT_EQ(got.result.n_keys, want.result.n_keys) << what;
  EXPECT_TRUE(std::equal(got.result.keys_flat.begin(), got.result.keys_flat.end(),
                         want.result.keys_flat.begin(), want.result.keys_flat.end()))
      << what << ": keys or their order differ";
  EXPECT_TRUE(std::equal(got.first_seen_rows.begin(), got.first_seen_rows.end(),
                         want.first_seen_rows.begin(), want.first_seen_rows.end()))
      << what << ": first rows differ";
  for (std::size_t g = 0; g < got.result.values.size(); ++g) {
    if (bits(got.result.values[g]) != bits(want.result.values[g])) {
      ADD_FAILURE() << what << ": value of group " << g << " differs";
      return;
    }
  }
}

template <class Key, Agg A, class V>
std::optional<CollectedGroups<native::ResultType<A, V>, std::uint64_t>> few(
    const Columns& c, const std::vector<V>& values, const FewGroupsLimits& limits = {}) {
  using State = native::StateFor<A, V>;
  auto got = native::aggregate_few_groups<Key, State, V>(c.spans(), std::span<const V>(values),
                                                         limits);
  if (!got) {
    return std::nullopt;
  }
  return native::collect_few_groups<typename State::Out, std::uint64_t>(std::move(*got));
}

template <class Key>
void check_every_pair(const Columns& cols, std::uint64_t seed) {
  for_each_pair([&]<Agg A, class V>() {
    using State = native::StateFor<A, V>;
    const auto values = random_values<V>(cols.cols[0].size(), seed);
    const std::string what = std::string(agg_name(A)) +
                             (std::is_same_v<V, double> ? " f64" : " i64") + " with " +
                             std::to_string(cols.cols.size()) + " key columns";
    const auto want = partitioned<Key, State, V>(cols, values);
    for (int threads : {1, 2, 16}) {
      std::optional<CollectedGroups<native::ResultType<A, V>, std::uint64_t>> got;
      tbb::task_arena arena(threads);
      arena.execute([&] { got = few<Key, A, V>(cols, values); });
      if (A == Agg::Median) {
        EXPECT_FALSE(got.has_value()) << what << ": the median keeps its partitions";
        continue;
      }
      ASSERT_TRUE(got.has_value()) << what;
      expect_same_groups(*got, want, what + " on " + std::to_string(threads) + " threads");
    }
  });
}

TEST(FewGroups, SameGroupsOrderFirstRowsAndValuesAsThePartitions) {
  // Ranges with negative values, a constant column, and i64 extremes that
  // still span little.
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  check_every_pair<FixedKey<1>>(ranged_columns(kRows, {{-500, 1500}}, 1), 11);
  check_every_pair<FixedKey<2>>(ranged_columns(kRows, {{1, 100}, {-7, 12}}, 2), 12);
  check_every_pair<FixedKey<3>>(ranged_columns(kRows, {{MIN, MIN + 9}, {5, 5}, {0, 40}}, 3), 13);
}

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

// ---------------------------------------------------------------------------
// The broader entry the dispatchers take: hashed tuples of any ranges, rows
// the sampled numbering misses, the median, and where it gives up.

template <class Key, Agg A, class V>
std::optional<CollectedGroups<native::ResultType<A, V>, std::uint64_t>> few_tuples(
    const Columns& c, const std::vector<V>& values) {
  using State = native::StateFor<A, V>;
  auto got = native::aggregate_few_tuples<Key, State, V>(c.spans(), std::span<const V>(values));
  if (!got) {
    return std::nullopt;
  }
  return native::collect_few_groups<typename State::Out, std::uint64_t>(std::move(*got));
}

// Every aggregation (the median too) takes the broad entry and gives the
// partitioned path's groups, order, first rows and values on 1, 2 and 16
// threads.
template <class Key>
void check_every_pair_broadly(const Columns& cols, std::uint64_t seed, const std::string& what) {
  for_each_pair([&]<Agg A, class V>() {
    using State = native::StateFor<A, V>;
    const auto values = random_values<V>(cols.cols[0].size(), seed);
    const std::string name = what + ": " + agg_name(A) + (std::is_same_v<V, double> ? " f64" : " i64");
    const auto want = partitioned<Key, State, V>(cols, values);
    for (int threads : {1, 2, 16}) {
      std::optional<CollectedGroups<native::ResultType<A, V>, std::uint64_t>> got;
      tbb::task_arena arena(threads);
      arena.execute([&] { got = few_tuples<Key, A, V>(cols, values); });
      ASSERT_TRUE(got.has_value()) << name;
      expect_same_groups(*got, want, name + " on " + std::to_string(threads) + " threads");
    }
  });
}

// Rows no sample of the path reads: its stretches start at multiples of
// n / 64 rows and are shorter than 1200 rows (for n = kRows * 4).
std::vector<std::size_t> unsampled_rows(std::size_t n, std::size_t count) {
  std::vector<std::size_t> rows;
  for (std::size_t k = 0; k < count; ++k) {
    rows.push_back((k % 64) * (n / 64) + 1500 + k / 64);
  }
  return rows;
}

// Full-range columns built from few ids (the extremes of i64 among them).
Columns hashed_columns(std::size_t n, std::uint64_t ids, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::int64_t>> cols(2, std::vector<std::int64_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t id = rng() % ids;
    cols[0][r] = static_cast<std::int64_t>((id + 1) * 0x9E3779B97F4A7C15ULL);
    cols[1][r] = static_cast<std::int64_t>((id % 5 + 2) * 0xBF58476D1CE4E5B9ULL);
    if (id == 1) cols[0][r] = std::numeric_limits<std::int64_t>::min();
    if (id == 2) cols[1][r] = std::numeric_limits<std::int64_t>::max();
  }
  return Columns(std::move(cols));
}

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

}  // namespace
