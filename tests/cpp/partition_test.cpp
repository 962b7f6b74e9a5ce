/*
 * Checks how rows are grouped into 1024 partitions by the low ten bits of their hashes, with row
 * order kept inside a partition. Small inputs are compared with results written out by hand,
 * larger ones with a reference built from std::stable_sort and a running sum. Other tests rebuild
 * a layout from separate histogram and scatter steps, and hold the pass that hashes and partitions
 * at once to the result of the two separate passes. Layouts are recomputed in arenas of several
 * sizes, because the thread count must not show in them.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "radix_groupby/keys.hpp"
#include "radix_groupby/partition.hpp"

namespace {

using native::NUM_PARTITIONS;
using native::PartitionLayout;

std::vector<std::uint64_t> row_ids_of(const PartitionLayout& l) {
  return std::vector<std::uint64_t>(l.row_ids.begin(), l.row_ids.end());
}

// The unique stable ordering of rows by the low 10 bits of their hashes.
void expect_stable_layout(const PartitionLayout& layout, const std::vector<std::uint64_t>& hashes) {
  const std::size_t n = hashes.size();
  std::vector<std::uint64_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  std::stable_sort(expected.begin(), expected.end(), [&](std::uint64_t a, std::uint64_t b) {
    return (hashes[a] & 1023) < (hashes[b] & 1023);
  });
  ASSERT_EQ(row_ids_of(layout), expected);
  ASSERT_EQ(layout.offsets.size(), NUM_PARTITIONS + 1);
  // Counts go one slot to the right, so that the running sum turns slot p into the number of rows
  // before partition p. For hashes 5, 1029, 3, 5 the counts are 1 in slot 4 and 3 in slot 6; after
  // the sum, slots 4 and 5 hold 1 and slots 6 to 1024 hold 4.
  std::vector<std::uint64_t> offsets(NUM_PARTITIONS + 1, 0);
  for (std::uint64_t h : hashes) {
    ++offsets[(h & 1023) + 1];
  }
  std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
  ASSERT_EQ(layout.offsets, offsets);
}

// The spread bounds the partitions that can occur: 3 gives only partitions 0 to 2, 1024 allows
// them all. It is a divisor, so it must not be zero, and up to 1024 its remainders fit in the ten
// bits the shift clears.
std::vector<std::uint64_t> random_hashes(std::size_t n, std::uint64_t seed, std::uint64_t spread) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> h(n);
  for (auto& v : h) {
    // Varying high bits over few partitions: only the low 10 bits count.
    v = (gen() << 10) | (gen() % spread);
  }
  return h;
}

TEST(ChunkPlan, ExamplesOfTheRule) {
  struct Case {
    std::size_t n, threads, chunk, count;
  };
  // The chunk length is n / threads rounded down, but at least 1024, and the count is rounded up.
  // 100001 on 3 gives 33333, and the 2 entries left over need a fourth chunk; 5000 on 8 would give
  // 625, so 1024 applies and makes 5 chunks. Zero threads must still give a plan.
  const Case cases[] = {
      {100000, 8, 12500, 8}, {100001, 3, 33333, 4}, {5000, 8, 1024, 5}, {2049, 2, 1024, 3},
      {2049, 1, 2049, 1},    {0, 4, 1024, 0},       {7, 0, 1024, 1},    {1024, 16, 1024, 1},
      {10000001, 16, 625000, 17},
  };
  for (const Case& c : cases) {
    const native::ChunkPlan plan = native::parallel_chunk_plan(c.n, c.threads);
    EXPECT_EQ(plan.chunk, c.chunk) << c.n << " on " << c.threads;
    EXPECT_EQ(plan.count, c.count) << c.n << " on " << c.threads;
  }
  // The passes cut four chunks per thread, at least 16384 entries each.
  const Case pass_cases[] = {
      {10000000, 15, 166666, 61}, {100000, 15, 16384, 7}, {100000, 1, 25000, 4},
      {0, 15, 16384, 0},          {1, 0, 16384, 1},
  };
  for (const Case& c : pass_cases) {
    const native::ChunkPlan plan = native::pass_chunk_plan(c.n, c.threads);
    EXPECT_EQ(plan.chunk, c.chunk) << c.n << " on " << c.threads;
    EXPECT_EQ(plan.count, c.count) << c.n << " on " << c.threads;
  }
}

TEST(StableScatter, WorkedExample) {
  // 1029 is 1024 + 5, so rows 0, 1 and 3 share partition 5 although their hashes differ; row 2 is
  // alone in partition 3 and comes first.
  const std::vector<std::uint64_t> hashes = {5, 1029, 3, 5};
  const PartitionLayout layout = native::stable_scatter_by_partition(hashes);
  EXPECT_EQ(row_ids_of(layout), (std::vector<std::uint64_t>{2, 0, 1, 3}));
  ASSERT_EQ(layout.offsets.size(), 1025u);
  for (std::size_t p = 0; p <= 3; ++p) EXPECT_EQ(layout.offsets[p], 0u) << p;
  EXPECT_EQ(layout.offsets[4], 1u);
  EXPECT_EQ(layout.offsets[5], 1u);
  for (std::size_t p = 6; p <= 1024; ++p) EXPECT_EQ(layout.offsets[p], 4u) << p;
  EXPECT_EQ(layout.num_partitions(), NUM_PARTITIONS);
  EXPECT_EQ(std::vector<std::uint64_t>(layout.rows_of(5).begin(), layout.rows_of(5).end()),
            (std::vector<std::uint64_t>{0, 1, 3}));
  EXPECT_TRUE(layout.rows_of(4).empty());
}

TEST(StableScatter, ZeroRows) {
  const PartitionLayout layout = native::stable_scatter_by_partition({});
  EXPECT_TRUE(layout.row_ids.empty());
  EXPECT_EQ(layout.offsets, std::vector<std::uint64_t>(1025, 0));
}

TEST(StableScatter, OnePartitionKeepsRowOrder) {
  std::vector<std::uint64_t> hashes(3000);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    hashes[i] = (std::uint64_t{i} << 10) | 77;  // differ above bit 9 only
  }
  const PartitionLayout layout = native::stable_scatter_by_partition(hashes);
  std::vector<std::uint64_t> identity(hashes.size());
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(row_ids_of(layout), identity);
  for (std::size_t p = 0; p <= 77; ++p) ASSERT_EQ(layout.offsets[p], 0u);
  for (std::size_t p = 78; p <= 1024; ++p) ASSERT_EQ(layout.offsets[p], 3000u);
}

// The layout is a function of the hashes alone: arenas of 1, 2, 3 and many
// threads cut different chunks (100001 rows: 5 on 1 thread, the last of
// one row, 7 on 16; 200003 rows: 5 on 1 thread, long enough for their rows
// to be staged per line, 13 short ones on 16).
TEST(StableScatter, LayoutIndependentOfThreadCount) {
  std::vector<std::size_t> sizes = {1, 1024, 1025, 2049, 100001, 200003};
#ifndef NATIVE_SANITIZED
  sizes.push_back(1000003);
#endif
  for (std::size_t n : sizes) {
    for (std::uint64_t spread : {3ULL, 1024ULL}) {
      const auto hashes = random_hashes(n, n * 31 + spread, spread);
      for (int threads : {1, 2, 3, 16}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
          const PartitionLayout layout = native::stable_scatter_by_partition(hashes);
          SCOPED_TRACE(::testing::Message() << "n=" << n << " threads=" << threads);
          expect_stable_layout(layout, hashes);
        });
      }
    }
  }
}

TEST(StableScatter, ChunkBodiesComposeOverAnyCut) {
  const auto hashes = random_hashes(5000, 3, 1024);
  // Two chunks cut at row 1700, by hand.
  const auto first = std::span<const std::uint64_t>(hashes).first(1700);
  const auto second = std::span<const std::uint64_t>(hashes).subspan(1700);
  const native::PartitionHistogram h0 = native::partition_histogram(first);
  const native::PartitionHistogram h1 = native::partition_histogram(second);
  native::PartitionHistogram s0{}, s1{};
  std::uint64_t pos = 0;
  // Both chunks share the slots of partition p: the first chunk's rows, then the second's, which
  // keeps row order. With pos 10 and counts 2 and 3, the chunks start at 10 and 12 and the next
  // partition at 15.
  for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
    s0[p] = pos;
    s1[p] = pos + h0[p];
    pos += h0[p] + h1[p];
  }
  ASSERT_EQ(pos, hashes.size());
  // No row id equals the fill value, so a slot that neither scatter writes shows up in the
  // comparison.
  std::vector<std::uint64_t> row_ids(hashes.size(), ~0ULL);
  // The chunks may be scattered in either order, since their start positions keep their slots
  // apart. The 1700 turns positions within the chunk into row ids of the whole input.
  native::partition_scatter(second, 1700, s1, row_ids);
  native::partition_scatter(first, 0, s0, row_ids);
  EXPECT_EQ(row_ids, row_ids_of(native::stable_scatter_by_partition(hashes)));
}

// The fused pass gives exactly the layout of the hash pass followed by the
// scatter, for fixed widths, the composite form (0 and 11 columns), and
// any thread count.
template <class Key>
void check_fused(const std::vector<std::vector<std::int64_t>>& data, std::size_t n) {
  std::vector<native::KeyColumn> views(data.begin(), data.end());
  const native::RowHashSeeds seeds{0x9e3779b97f4a7c15ULL, 0x243f6a8885a308d3ULL};
  std::vector<std::uint64_t> hashes(n);
  native::compute_row_hashes<Key>(hashes, views, seeds);
  const PartitionLayout reference = native::stable_scatter_by_partition(hashes);
  for (int threads : {1, 2, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const PartitionLayout fused = native::partition_rows_by_hash<Key>(views, n, seeds);
      EXPECT_EQ(row_ids_of(fused), row_ids_of(reference)) << n << " " << threads;
      EXPECT_EQ(fused.offsets, reference.offsets) << n << " " << threads;
    });
  }
  // And with this process's seeds.
  native::compute_row_hashes<Key>(hashes, views);
  // The buffer now holds hashes made without explicit seeds, so equality needs both calls to use
  // the same default seeds.
  EXPECT_EQ(row_ids_of(native::partition_rows_by_hash<Key>(views, n)),
            row_ids_of(native::stable_scatter_by_partition(hashes)));
}

TEST(FusedPartition, EqualsHashPassThenScatter) {
#ifdef NATIVE_SANITIZED
  const std::size_t n = 140001;
#else
  const std::size_t n = 700001;
#endif
  std::mt19937_64 gen(5);
  std::vector<std::vector<std::int64_t>> data(11, std::vector<std::int64_t>(n));
  for (auto& c : data) {
    // Values run from -500 to 499, so a one-column key has at most 1000 distinct values and the
    // order among equal keys is tested.
    for (auto& v : c) v = static_cast<std::int64_t>(gen() % 1000) - 500;
  }
  check_fused<native::FixedKey<1>>(data, n);
  check_fused<native::FixedKey<3>>(data, n);
  check_fused<native::FixedKey<10>>(data, n);
  check_fused<native::CompositeKey>(data, n);
  check_fused<native::CompositeKey>({}, n);  // no column: one partition
  // The columns keep their full length here; the row count alone limits the pass to no row or one.
  check_fused<native::FixedKey<2>>(data, 0);
  check_fused<native::FixedKey<2>>(data, 1);
}

TEST(FusedPartition, EqualKeyTuplesShareAPartition) {
  std::vector<std::int64_t> a = {1, 2, 1, 3, 1}, b = {9, 9, 9, 9, 8};
  std::vector<native::KeyColumn> views = {a, b};
  const PartitionLayout layout = native::partition_rows_by_hash<native::FixedKey<2>>(views, 5);
  auto partition_of = [&](std::uint64_t row) {
    for (std::size_t p = 0; p < NUM_PARTITIONS; ++p) {
      for (std::uint64_t r : layout.rows_of(p)) {
        if (r == row) return p;
      }
    }
    return NUM_PARTITIONS;
  };
  EXPECT_EQ(partition_of(0), partition_of(2));
  // The masked hash is at most 1023, while a row found nowhere gives 1024. This therefore also
  // fails if row 0 is missing, which the comparison above would not notice if row 2 were missing
  // too.
  EXPECT_EQ(partition_of(0), native::compute_hash_fixed<2>(views, 0) & 1023);
}

}  // namespace
