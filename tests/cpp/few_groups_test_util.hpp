// The few-groups path against the partitioned one: inputs, the comparison
// of two collected results, and the checks of every aggregation and value
// type on 1, 2 and 16 threads. Each such check instantiates the path and the
// partitions for all 18 pairs, so their tests are spread over several files.
#pragma once

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/few_groups.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace few_test {

using namespace multi_test;
using native::CollectedGroups;
using native::FewGroupsLimits;
using native::FixedKey;

// Rows enough for the default row floor of the path.
inline constexpr std::size_t kRows = 70000;

// Columns with values in [lo[c], hi[c]], uniformly drawn.
inline Columns ranged_columns(std::size_t n, std::vector<std::pair<std::int64_t, std::int64_t>> ranges,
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
inline std::vector<std::size_t> unsampled_rows(std::size_t n, std::size_t count) {
  std::vector<std::size_t> rows;
  for (std::size_t k = 0; k < count; ++k) {
    rows.push_back((k % 64) * (n / 64) + 1500 + k / 64);
  }
  return rows;
}

// Full-range columns built from few ids (the extremes of i64 among them).
inline Columns hashed_columns(std::size_t n, std::uint64_t ids, std::uint64_t seed) {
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

}  // namespace few_test
