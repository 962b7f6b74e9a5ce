// The stages of the multi-key group-by on their own: the partition kernel
// (with and without first-row tracking), the concatenation's order, its
// size checks and its invariant checks, and the generic dispatcher with
// first rows turned on.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"
#include "radix_groupby/order.hpp"

namespace {

using namespace multi_test;
using native::CompositeKey;
using native::FixedKey;
using native::NoRowIds;
using native::NUM_PARTITIONS;

// A layout that puts rows [0, n) into partition `p`, all others empty.
struct OnePartition {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> row_ids;
  OnePartition(std::size_t p, std::size_t n) : offsets(NUM_PARTITIONS + 1, 0), row_ids(n) {
    std::iota(row_ids.begin(), row_ids.end(), 0);
    for (std::size_t q = p + 1; q <= NUM_PARTITIONS; ++q) {
      offsets[q] = n;
    }
  }
};

TEST(MultiKernel, EmptyPartitionOwnsNoStorage) {
  const OnePartition layout(3, 4);
  const Columns cols({{1, 2, 1, 2}, {0, 0, 0, 0}});
  const std::vector<double> values = {1, 2, 3, 4};
  const native::PartitionContext<double> ctx{layout.offsets, layout.row_ids, cols.spans(), values};
  for (std::size_t p : {0u, 2u, 4u, 1023u}) {
    auto g = native::aggregate_partition<FixedKey<2>, native::SumAggF64, double, NoRowIds>(p, ctx);
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(g.capacity(), 0u);
    auto t = native::aggregate_partition<CompositeKey, native::MedianAggF64, double, std::uint32_t>(
        p, ctx);
    EXPECT_TRUE(t.groups.empty());
    EXPECT_EQ(t.groups.capacity(), 0u);
    EXPECT_EQ(t.first_seen.capacity(), 0u);
  }
  auto g = native::aggregate_partition<FixedKey<2>, native::SumAggF64, double, NoRowIds>(3, ctx);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_GE(g.capacity(), 4u);
}

TEST(MultiKernel, FirstRowTrackingKeepsEachGroupsSmallestRow) {
  // The same kernel frame with first rows on: groups, values and first rows
  // in matching order, the first row being the group's first occurrence.
  const std::size_t n = 5000;
  const Columns cols = random_columns(n, 3, 6, 99);
  const auto values = random_f64(n, 98);
  const OnePartition layout(0, n);
  const native::PartitionContext<double> ctx{layout.offsets, layout.row_ids, cols.spans(), values};

  std::map<Tuple, std::uint64_t> first;
  for (std::size_t r = n; r-- > 0;) {
    first[{cols.cols[0][r], cols.cols[1][r], cols.cols[2][r]}] = r;
  }
  const auto want = reference<Agg::Mean, double>(cols, std::span<const double>(values));

  auto check = [&](const auto& out) {
    ASSERT_EQ(out.groups.size(), out.first_seen.size());
    ASSERT_EQ(out.groups.size(), want.size());
    for (std::size_t g = 0; g < out.groups.size(); ++g) {
      const auto& words = key_words(out.groups[g].first);
      const Tuple t(words.begin(), words.end());
      EXPECT_EQ(first.at(t), out.first_seen[g]);
      EXPECT_EQ(want.at(t), bits(out.groups[g].second));
    }
  };
  check(native::aggregate_partition<FixedKey<3>, native::MeanAggF64, double, std::uint32_t>(0, ctx));
  check(native::aggregate_partition<CompositeKey, native::MeanAggF64, double, std::uint64_t>(0, ctx));
}

TEST(MultiDispatchCore, FirstSeenRowsComeOutBesideTheGroups) {
  // The generic dispatcher with 32-bit first rows: every group's first row
  // travels with it through the concatenation.
  const std::size_t n = 20000;
  for (std::size_t k : {1u, 4u, 12u}) {
    const Columns cols = random_columns(n, k, k == 1 ? 3000 : 3, 7 + k);
    const auto values = random_i64(n, 70 + k);
    auto run = native::radix_groupby_partitioned<native::SumAggI64, std::int64_t, std::uint32_t,
                                                 false>(cols.spans(),
                                                        std::span<const std::int64_t>(values));
    ASSERT_EQ(run.index(), 0u);
    auto& collected = std::get<0>(run);
    const auto& res = collected.result;
    ASSERT_EQ(collected.first_seen_rows.size(), res.values.size());
    std::map<Tuple, std::uint64_t> first;
    for (std::size_t r = n; r-- > 0;) {
      Tuple t;
      for (const auto& c : cols.cols) {
        t.push_back(c[r]);
      }
      first[t] = r;
    }
    ASSERT_EQ(first.size(), res.values.size());
    for (std::size_t g = 0; g < res.values.size(); ++g) {
      const Tuple t(res.keys_flat.begin() + static_cast<std::ptrdiff_t>(g * k),
                    res.keys_flat.begin() + static_cast<std::ptrdiff_t>((g + 1) * k));
      ASSERT_EQ(first.at(t), collected.first_seen_rows[g]);
    }
    EXPECT_EQ(groups_of(res, k),
              (reference<Agg::Sum, std::int64_t>(cols, std::span<const std::int64_t>(values))));

    // The first rows feed the first-seen reorder as they come out.
    native::reorder_result_by_first_seen_u32(collected.result,
                                             std::span<const std::uint32_t>(collected.first_seen_rows));
    const auto& ordered = collected.result;
    std::vector<std::uint64_t> firsts;
    for (std::size_t g = 0; g < ordered.values.size(); ++g) {
      const std::size_t stored = ordered.order ? (*ordered.order)[g] : g;
      const Tuple t(ordered.keys_flat.begin() + static_cast<std::ptrdiff_t>(stored * k),
                    ordered.keys_flat.begin() + static_cast<std::ptrdiff_t>((stored + 1) * k));
      firsts.push_back(first.at(t));
    }
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
    EXPECT_EQ(firsts.front(), 0u);
  }
  // The zero-row answer is a policy of the same dispatcher, with or without
  // first rows.
  const Columns none(std::vector<std::vector<std::int64_t>>{});
  auto zero = native::radix_groupby_partitioned<native::VarAggF64, double, std::uint32_t, true>(
      none.spans(), std::span<const double>());
  ASSERT_EQ(zero.index(), 0u);
  EXPECT_EQ(std::get<0>(zero).result.n_keys, 0u);
}

template <class Key, class Out>
std::vector<native::PartitionGroups<Key, Out>> empty_parts() {
  return std::vector<native::PartitionGroups<Key, Out>>(NUM_PARTITIONS);
}

TEST(MultiConcat, KeepsPartitionOrderAndEachPartitionsOwnOrder) {
  auto parts = empty_parts<FixedKey<2>, std::int64_t>();
  parts[1023] = {{FixedKey<2>{{9, 9}}, 1}};
  parts[5] = {{FixedKey<2>{{3, 1}}, 2}, {FixedKey<2>{{1, 3}}, 3}};
  parts[6] = {{FixedKey<2>{{0, 0}}, 4}};
  auto out =
      native::concat_partition_groups<FixedKey<2>, std::int64_t, NoRowIds>(std::move(parts), 2);
  EXPECT_EQ(out.result.keys_flat, (std::vector<std::int64_t>{3, 1, 1, 3, 0, 0, 9, 9}));
  EXPECT_EQ(out.result.values, (std::vector<std::int64_t>{2, 3, 4, 1}));
  EXPECT_EQ(out.result.n_keys, 2u);
  EXPECT_FALSE(out.result.order.has_value());

  // Values are moved as they are: NaN payloads and -0.0 keep their bits.
  auto fparts = empty_parts<CompositeKey, double>();
  CompositeKey wide;
  for (std::int64_t w = 0; w < 12; ++w) {
    wide.values.push_back(w);
  }
  fparts[0].emplace_back(wide, f64_from_bits(0xfff8000000000123ULL));
  fparts[7].emplace_back(wide, -0.0);
  auto fout =
      native::concat_partition_groups<CompositeKey, double, NoRowIds>(std::move(fparts), 12);
  ASSERT_EQ(fout.result.values.size(), 2u);
  EXPECT_EQ(bits(fout.result.values[0]), 0xfff8000000000123ULL);
  EXPECT_EQ(bits(fout.result.values[1]), bits(-0.0));
  EXPECT_EQ(fout.result.keys_flat.size(), 24u);
}

TEST(MultiConcat, SizesBeyondTheAddressSpaceThrowBadAlloc) {
  // groups × key columns × 8 bytes is checked before anything is allocated.
  for (std::uint64_t n_keys :
       {std::uint64_t{1} << 62, std::uint64_t{1} << 61, std::uint64_t{1} << 60}) {
    auto parts = empty_parts<CompositeKey, double>();
    for (int g = 0; g < 4; ++g) {
      parts[static_cast<std::size_t>(g) * 100].emplace_back(CompositeKey{}, 1.0);
    }
    EXPECT_THROW((native::concat_partition_groups<CompositeKey, double, NoRowIds>(
                     std::move(parts), n_keys)),
                 std::bad_alloc)
        << n_keys;
  }
}

using MultiConcatDeathTest = ::testing::Test;

TEST(MultiConcatDeathTest, PartitionVectorsOfDifferentLengthsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Part = native::FirstSeenPartitionGroups<FixedKey<1>, double, std::uint32_t>;
  auto mismatched = [] {
    std::vector<Part> parts(NUM_PARTITIONS);
    parts[17].groups = {{FixedKey<1>{{1}}, 1.0}, {FixedKey<1>{{2}}, 2.0}};
    parts[17].first_seen = {4};
    (void)native::concat_partition_groups<FixedKey<1>, double, std::uint32_t>(std::move(parts), 1);
  };
  EXPECT_DEATH(mismatched(), "partition 17 holds 2 groups but 1 first rows");
}

TEST(MultiConcatDeathTest, KeyOfTheWrongWidthIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto narrow = [] {
    auto parts = empty_parts<CompositeKey, std::int64_t>();
    CompositeKey k;
    k.values.push_back(1);
    parts[2].emplace_back(k, 1);
    (void)native::concat_partition_groups<CompositeKey, std::int64_t, NoRowIds>(std::move(parts), 3);
  };
  EXPECT_DEATH(narrow(), "a key of 1 words in partition 2 concatenated as 3 key columns");
  auto short_run = [] {
    using Parts = std::vector<native::PartitionGroups<CompositeKey, std::int64_t>>;
    (void)native::concat_partition_groups<CompositeKey, std::int64_t, NoRowIds>(Parts(3), 3);
  };
  EXPECT_DEATH(short_run(), "expected 1024 partition results, but got 3");
}

}  // namespace
