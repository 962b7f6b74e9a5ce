// The stages of the multi-key group-by on their own: the partition kernel
// over partitioned columns (group order, map sizing, every key arm), the
// concatenation's order (with and without first rows), its size checks and
// its invariant checks, and the generic dispatcher with first rows turned
// on.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <set>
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

// Partition offsets that put positions [0, n) into partition `p`, all
// others empty.
std::vector<std::uint64_t> one_partition(std::size_t p, std::size_t n) {
  // Entry q is where partition q starts and entry q + 1 where it ends, so there is one more entry
  // than partitions. With p = 3 and n = 4, entries 0 to 3 stay 0 and entries 4 to 1024 become 4:
  // partition 3 spans [0, 4), partition 2 is [0, 0) and partition 4 is [4, 4).
  std::vector<std::uint64_t> offsets(NUM_PARTITIONS + 1, 0);
  for (std::size_t q = p + 1; q <= NUM_PARTITIONS; ++q) {
    offsets[q] = n;
  }
  return offsets;
}

// Checks capacity and not just size, so that a reserve made before the empty check would fail
// here. A run visits all 1024 partitions, and small inputs leave most of them empty.
TEST(MultiKernel, EmptyPartitionOwnsNoStorage) {
  const auto offsets = one_partition(3, 4);
  const Columns cols({{1, 2, 1, 2}, {0, 0, 0, 0}});
  const std::vector<double> values = {1, 2, 3, 4};
  const native::PartitionContext<double> ctx{offsets, cols.spans(), values};
  // Partitions 0 and 2 lie before the filled one, with both bounds 0; 4 and 1023 lie after it,
  // with both bounds 4. An empty partition must be recognised by equal bounds, not by a zero end.
  for (std::size_t p : {0u, 2u, 4u, 1023u}) {
    auto g = native::aggregate_partition<FixedKey<2>, native::SumAggF64, double>(p, ctx);
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(g.values.capacity(), 0u);
    EXPECT_EQ(g.first.capacity(), 0u);
    auto t = native::aggregate_partition<CompositeKey, native::MedianAggF64, double>(p, ctx);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.values.capacity(), 0u);
    EXPECT_EQ(t.first.capacity(), 0u);
  }
  // The filled partition as a contrast: keys (1,0), (2,0), (1,0), (2,0) give two groups first met
  // at positions 0 and 1, with sums 1 + 3 = 4 and 2 + 4 = 6.
  auto g = native::aggregate_partition<FixedKey<2>, native::SumAggF64, double>(3, ctx);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(std::vector<std::uint64_t>(g.first.begin(), g.first.end()),
            (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(g.values[0], 4.0);
  EXPECT_EQ(g.values[1], 6.0);
}

// The groups of one partition as the kernel hands them on: in the order of
// their first positions, each with its key's first occurrence and the
// reference value.
template <class Key, Agg A, class V>
void expect_partition_groups(const Columns& cols, const std::vector<V>& values,
                             std::size_t p = 0) {
  using State = native::StateFor<A, V>;
  // The one partition starts at position 0 whatever p is, so a position inside it is also a row
  // index of `cols`. That is why the kernel's first positions can be passed to tuple_at without
  // adding offsets[p].
  const std::size_t n = values.size();
  const auto offsets = one_partition(p, n);
  const native::PartitionContext<V> ctx{offsets, cols.spans(), values};
  const auto out = native::aggregate_partition<Key, State, V>(p, ctx);
  ASSERT_EQ(out.first.size(), out.values.size());

  // Expected first positions come from a plain scan: insert reports true only for a tuple not met
  // before, so `firsts` holds one row per distinct tuple, ascending.
  std::set<Tuple> seen;
  std::vector<std::uint64_t> firsts;
  auto tuple_at = [&](std::size_t r) {
    Tuple t;
    for (const auto& c : cols.cols) {
      t.push_back(c[r]);
    }
    return t;
  };
  for (std::size_t r = 0; r < n; ++r) {
    if (seen.insert(tuple_at(r)).second) {
      firsts.push_back(r);
    }
  }
  const auto want = reference<A, V>(cols, std::span<const V>(values));
  // Has to pass before the loop below: it proves that the group count is right and that the first
  // positions are valid rows to look tuples up by.
  ASSERT_EQ(std::vector<std::uint64_t>(out.first.begin(), out.first.end()), firsts);
  for (std::size_t g = 0; g < out.size(); ++g) {
    ASSERT_EQ(want.at(tuple_at(out.first[g])), bits(out.values[g])) << g;
  }
}

// The inputs differ in how many groups show up early and how many come later, because the kernel
// sizes its map from the first rows. Both key arms run on them, as the fixed-width and
// variable-length keys must give the same order.
TEST(MultiKernel, GroupsComeInTheOrderOfTheirFirstRows) {
  // Few groups (the maps grow step by step), and keys that repeat in runs.
  const Columns few = random_columns(5000, 3, 6, 99);
  const auto f64 = random_f64(5000, 98);
  expect_partition_groups<FixedKey<3>, Agg::Mean>(few, f64);
  // 1023 is the last partition, whose end is the extra entry offsets[1024].
  expect_partition_groups<CompositeKey, Agg::Median>(few, f64, 1023);
  expect_partition_groups<FixedKey<3>, Agg::Count>(few, f64, 5);

  // All keys distinct: the map and the states are sized from the first
  // rows' group count.
  std::vector<std::int64_t> a(6000), b(6000);
  for (std::size_t r = 0; r < a.size(); ++r) {
    // 6007 is prime and does not divide 7919, so the products differ for all r below 6007 and 6000
    // rows get 6000 different keys in scattered order: 0, 1912, 3824, 5736, 1641 and so on.
    // Raising the row count above 6007 would bring repeats.
    a[r] = static_cast<std::int64_t>(r * 7919 % 6007);
    b[r] = -static_cast<std::int64_t>(r % 3);
  }
  const Columns distinct({a, b});
  const auto i64 = random_i64(6000, 3);
  expect_partition_groups<FixedKey<2>, Agg::Sum>(distinct, i64);
  expect_partition_groups<CompositeKey, Agg::Prod>(distinct, i64);
  expect_partition_groups<FixedKey<2>, Agg::Count>(distinct, i64);

  // Mostly distinct first rows, then twice as many new keys as projected
  // and old keys again: the sized map grows further and keeps every group.
  std::vector<std::int64_t> c(9000);
  // The first 1024 rows hold 600 keys, 0 to 599. Of the 7976 rows after them, every fourth repeats
  // one of those (row 1024 gives 424) and the other 5982 bring a new key of at least 3 * 1025 =
  // 3075, which cannot meet an old one. That makes 6582 groups.
  for (std::size_t r = 0; r < c.size(); ++r) {
    c[r] = r < 1024 ? static_cast<std::int64_t>(r % 600)
                    : (r % 4 == 0 ? static_cast<std::int64_t>(r % 600)
                                  : static_cast<std::int64_t>(r) * 3);
  }
  const Columns growing({c});
  const auto g64 = random_f64(9000, 4);
  expect_partition_groups<FixedKey<1>, Agg::Sum>(growing, g64);
  expect_partition_groups<CompositeKey, Agg::Std>(growing, g64);

  // A run of one key across the rows the map is sized after, in a
  // partition of mostly distinct keys; the same key again later.
  std::vector<std::int64_t> d(5000);
  for (std::size_t r = 0; r < d.size(); ++r) {
    // Key -1 cannot equal a row number, so rows 1000 to 1099 and row 4000 form one group of 101
    // rows with first position 1000. The other 4899 rows are groups of their own.
    d[r] = (r >= 1000 && r < 1100) || r == 4000 ? -1 : static_cast<std::int64_t>(r);
  }
  // The constant second column adds no groups; it only widens the key to two words. The one-column
  // form of the same data runs below.
  const Columns across({d, std::vector<std::int64_t>(d.size(), 7)});
  const auto a64 = random_f64(d.size(), 5);
  expect_partition_groups<FixedKey<2>, Agg::Mean>(across, a64);
  expect_partition_groups<FixedKey<1>, Agg::Median>(Columns({d}), a64);
  expect_partition_groups<CompositeKey, Agg::Var>(across, a64);

  // No key columns: one group of every row.
  const Columns none(std::vector<std::vector<std::int64_t>>{});
  // Without key columns the row count can only come from the offsets and values. All three rows
  // share the empty tuple, so the sum is 1 + 2 + 4 = 7 at first position 0.
  const std::vector<double> v = {1.0, 2.0, 4.0};
  const auto offsets = one_partition(0, 3);
  const native::PartitionContext<double> ctx{offsets, none.spans(), v};
  const auto one = native::aggregate_partition<CompositeKey, native::SumAggF64, double>(0, ctx);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.first[0], 0u);
  EXPECT_EQ(one.values[0], 7.0);
}

TEST(MultiDispatchCore, FirstSeenRowsComeOutBesideTheGroups) {
  // The first-seen run with 32-bit first rows: every group's value comes
  // with its first row, ascending.
  const std::size_t n = 20000;
  // One and four columns use fixed-width keys, twelve the variable-length key.
  for (std::size_t k : {1u, 4u, 12u}) {
    const Columns cols = random_columns(n, k, k == 1 ? 3000 : 3, 7 + k);
    const auto values = random_i64(n, 70 + k);
    auto run = native::radix_groupby_firstseen_run<native::SumAggI64, std::int64_t,
                                                   std::uint32_t, false>(
        cols.spans(), std::span<const std::int64_t>(values));
    // Index 0 is the result; the dispatchers' other alternative is the length error message.
    ASSERT_EQ(run.index(), 0u);
    const auto& groups = std::get<0>(run);
    ASSERT_EQ(groups.first_rows.size(), groups.value_bits.size());
    EXPECT_EQ(groups.n_keys, k);
    EXPECT_TRUE(std::is_sorted(groups.first_rows.begin(), groups.first_rows.end()));
    // Row 0 opens a group whatever its key is, so in ascending order it must come first.
    EXPECT_EQ(groups.first_rows.front(), 0u);
    std::map<Tuple, std::uint64_t> first;
    // Walks the rows backwards so that the last write for a tuple is its smallest row: a tuple at
    // rows 2 and 9 is stored as 9, then overwritten with 2. The test `r-- > 0` compares before it
    // decrements, so the unsigned index stops after row 0 without wrapping inside the body.
    for (std::size_t r = n; r-- > 0;) {
      Tuple t;
      for (const auto& c : cols.cols) {
        t.push_back(c[r]);
      }
      first[t] = r;
    }
    ASSERT_EQ(first.size(), groups.value_bits.size());
    const auto want = reference<Agg::Sum, std::int64_t>(cols, std::span<const std::int64_t>(values));
    // The group's tuple is read from the input columns through its first row, then looked up in
    // both maps. A wrong row therefore shows up either as another tuple's value or as a row that
    // is not the tuple's earliest.
    for (std::size_t g = 0; g < groups.value_bits.size(); ++g) {
      Tuple t;
      for (const auto& c : cols.cols) {
        t.push_back(c[groups.first_rows[g]]);
      }
      ASSERT_EQ(first.at(t), groups.first_rows[g]);
      ASSERT_EQ(want.at(t), groups.value_bits[g]);
    }
  }
  // The zero-row answer is a policy of the same run.
  const Columns none(std::vector<std::vector<std::int64_t>>{});
  // The last template argument is that policy: true here for variance, false for the sum above.
  // Even with no rows the answer must carry the key count.
  auto zero = native::radix_groupby_firstseen_run<native::VarAggF64, double, std::uint32_t, true>(
      none.spans(), std::span<const double>());
  ASSERT_EQ(zero.index(), 0u);
  EXPECT_EQ(std::get<0>(zero).n_keys, 0u);
  EXPECT_EQ(std::get<0>(zero).n_groups(), 0u);
}

template <class Out>
std::vector<native::PartitionGroups<Out>> empty_parts() {
  // The concatenation insists on one entry per partition, so unused partitions are present with no
  // groups.
  return std::vector<native::PartitionGroups<Out>>(NUM_PARTITIONS);
}

template <class Out>
native::PartitionGroups<Out> groups_at(std::vector<std::uint64_t> first, std::vector<Out> values) {
  // The two lengths are deliberately not compared here, since a death test below needs a record
  // with more values than first positions.
  native::PartitionGroups<Out> g;
  g.first.assign(first.begin(), first.end());
  g.values.assign(values.begin(), values.end());
  return g;
}

// Partitions 5, 6 and 1023 over positions [0, 3), [3, 4) and [4, 6).
std::vector<std::uint64_t> three_partitions() {
  // Entries 0 to 5 are 0, entry 6 is 3, entries 7 to 1023 are 4 and entry 1024 is 6. Partitions 7
  // to 1022 are thus empty at [4, 4), a long gap that the concatenation has to pass over.
  std::vector<std::uint64_t> offsets(NUM_PARTITIONS + 1, 0);
  for (std::size_t q = 6; q <= NUM_PARTITIONS; ++q) {
    offsets[q] = q == 6 ? 3 : q < NUM_PARTITIONS ? 4 : 6;
  }
  return offsets;
}

TEST(MultiConcat, KeepsPartitionOrderAndEachPartitionsOwnOrder) {
  const auto offsets = three_partitions();
  // Partitioned key columns: position i of every column belongs to one row.
  const Columns keys({{3, 1, 3, 0, 9, 8}, {1, 3, 1, 0, 9, 8}});
  // The original row of each partitioned position: position 0 came from row 2, position 5 from row
  // 7.
  const std::vector<std::uint64_t> row_ids = {2, 4, 10, 0, 1, 7};
  // Builds a fresh set for each call because the concatenation takes the parts by move. They are
  // filled out of partition order, so the output order can only come from the partition number.
  auto make = [&] {
    auto parts = empty_parts<std::int64_t>();
    // First positions count from the partition's start: 1 in partition 1023 means position 4 + 1 =
    // 5, which holds key (8, 8) and row 7. Position 0 in partition 6 means position 3, key (0, 0)
    // and row 0.
    parts[1023] = groups_at<std::int64_t>({1}, {1});
    parts[5] = groups_at<std::int64_t>({0, 1}, {2, 3});
    parts[6] = groups_at<std::int64_t>({0}, {4});
    return parts;
  };
  auto out = native::concat_partition_groups<FixedKey<2>, std::int64_t, NoRowIds>(
      make(), offsets, keys.spans(), {}, 2);
  // Keys are laid out group by group, so group g's words start at g * n_keys.
  EXPECT_EQ(std::vector<std::int64_t>(out.result.keys_flat.begin(), out.result.keys_flat.end()),
            (std::vector<std::int64_t>{3, 1, 1, 3, 0, 0, 8, 8}));
  EXPECT_EQ(std::vector<std::int64_t>(out.result.values.begin(), out.result.values.end()),
            (std::vector<std::int64_t>{2, 3, 4, 1}));
  EXPECT_EQ(out.result.n_keys, 2u);
  EXPECT_FALSE(out.result.order.has_value());

  // With row-id tracking every group's first row comes along.
  auto tracked = native::concat_partition_groups<FixedKey<2>, std::int64_t, std::uint32_t>(
      make(), offsets, keys.spans(), row_ids, 2);
  EXPECT_EQ(tracked.result.keys_flat, out.result.keys_flat);
  EXPECT_EQ(std::vector<std::uint32_t>(tracked.first_seen_rows.begin(),
                                       tracked.first_seen_rows.end()),
            (std::vector<std::uint32_t>{2, 4, 0, 7}));

  // Values are moved as they are: NaN payloads and -0.0 keep their bits.
  std::vector<std::vector<std::int64_t>> wide_cols(12, std::vector<std::int64_t>(6));
  // The word c * 10 + i names both its column and its position, as i stays below 10, so a swapped
  // column or a wrong position gives a visibly different number.
  for (std::size_t c = 0; c < 12; ++c) {
    for (std::size_t i = 0; i < 6; ++i) {
      wide_cols[c][i] = static_cast<std::int64_t>(c * 10 + i);
    }
  }
  const Columns wide(wide_cols);
  auto fparts = empty_parts<double>();
  // Position 2 of partition 5 is overall position 2 and position 0 of partition 1023 is overall
  // position 4, hence the key words ending in 2 and 4 and the row ids 10 and 1 below.
  fparts[5] = groups_at<double>({2}, {f64_from_bits(0xfff8000000000123ULL)});
  fparts[1023] = groups_at<double>({0}, {-0.0});
  auto fout = native::concat_partition_groups<CompositeKey, double, std::uint64_t>(
      std::move(fparts), offsets, wide.spans(), row_ids, 12);
  ASSERT_EQ(fout.result.values.size(), 2u);
  // Compared as bits because a NaN never equals itself and -0.0 equals 0.0, so comparing doubles
  // would prove nothing here.
  EXPECT_EQ(bits(fout.result.values[0]), 0xfff8000000000123ULL);
  EXPECT_EQ(bits(fout.result.values[1]), bits(-0.0));
  ASSERT_EQ(fout.result.keys_flat.size(), 24u);
  for (std::size_t c = 0; c < 12; ++c) {
    EXPECT_EQ(fout.result.keys_flat[c], static_cast<std::int64_t>(c * 10 + 2));
    EXPECT_EQ(fout.result.keys_flat[12 + c], static_cast<std::int64_t>(c * 10 + 4));
  }
  EXPECT_EQ(std::vector<std::uint64_t>(fout.first_seen_rows.begin(), fout.first_seen_rows.end()),
            (std::vector<std::uint64_t>{10, 1}));
}

TEST(MultiConcat, SizesBeyondTheAddressSpaceThrowBadAlloc) {
  // groups × key columns × 8 bytes is checked before anything is allocated.
  const std::vector<std::uint64_t> offsets = one_partition(0, 1000);
  // With four groups, each of these byte counts is a multiple of 2^64: 4 * 2^62 words wraps to 0
  // already, while 2^61 and 2^60 keys wrap once multiplied by 8 bytes. Unchecked 64-bit arithmetic
  // would ask for zero bytes instead of throwing.
  for (std::uint64_t n_keys :
       {std::uint64_t{1} << 62, std::uint64_t{1} << 61, std::uint64_t{1} << 60}) {
    auto parts = empty_parts<double>();
    parts[0] = groups_at<double>({0, 1, 2, 3}, {1.0, 1.0, 1.0, 1.0});
    EXPECT_THROW((native::concat_partition_groups<CompositeKey, double, NoRowIds>(
                     std::move(parts), offsets, {}, {}, n_keys)),
                 std::bad_alloc)
        << n_keys;
  }
}

using MultiConcatDeathTest = ::testing::Test;

TEST(MultiConcatDeathTest, PartitionVectorsOfDifferentLengthsAreFatal) {
  // The threadsafe style runs the death statement in a freshly started test process instead of a
  // plain fork, which matters when TBB worker threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call sits in a lambda because the preprocessor would split EXPECT_DEATH's arguments at the
  // commas of the template argument list.
  auto mismatched = [] {
    const auto offsets = one_partition(17, 4);
    const Columns keys({{1, 2, 3, 4}});
    auto parts = empty_parts<double>();
    parts[17] = groups_at<double>({0}, {1.0, 2.0});
    (void)native::concat_partition_groups<FixedKey<1>, double, std::uint32_t>(
        std::move(parts), offsets, keys.spans(), std::vector<std::uint64_t>{0, 1, 2, 3}, 1);
  };
  EXPECT_DEATH(mismatched(), "partition 17 holds 2 groups but 1 first rows");
}

TEST(MultiConcatDeathTest, BrokenLayoutsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The shared valid layout: two columns of three rows, all in partition 2. The cases below depart
  // from it one rule at a time, so the expected message can be tied to a single check.
  const auto offsets = one_partition(2, 3);
  const Columns keys({{1, 2, 3}, {4, 5, 6}});
  // A composite key has no width in its type, so the count of columns passed is what n_keys is
  // held against.
  auto narrow = [&] {
    auto parts = empty_parts<std::int64_t>();
    parts[2] = groups_at<std::int64_t>({0}, {1});
    (void)native::concat_partition_groups<CompositeKey, std::int64_t, NoRowIds>(
        std::move(parts), offsets, keys.spans(), {}, 3);
  };
  EXPECT_DEATH(narrow(), "2 key columns concatenated as 3 key columns");
  // Here n_keys agrees with the two columns and only the key type's width is off. No partition has
  // a group, so the check must not depend on there being keys to copy.
  auto fixed = [&] {
    auto parts = empty_parts<std::int64_t>();
    (void)native::concat_partition_groups<FixedKey<3>, std::int64_t, NoRowIds>(
        std::move(parts), offsets, keys.spans(), {}, 2);
  };
  EXPECT_DEATH(fixed(), "fixed-width keys of 3 words concatenated as 2 key columns");
  auto outside = [&] {
    auto parts = empty_parts<std::int64_t>();
    // Three rows allow positions 0 to 2, so 3 is the smallest bad value. The valid group before it
    // shows that later groups are checked too.
    parts[2] = groups_at<std::int64_t>({0, 3}, {1, 2});
    (void)native::concat_partition_groups<FixedKey<2>, std::int64_t, NoRowIds>(
        std::move(parts), offsets, keys.spans(), {}, 2);
  };
  EXPECT_DEATH(outside(), "first row 3 of a group outside partition 2 of 3 rows");
  auto short_columns = [&] {
    auto parts = empty_parts<std::int64_t>();
    parts[2] = groups_at<std::int64_t>({0}, {1});
    // The group's own position 0 could be read from these columns; what is refused is a partition
    // that claims five rows where the columns hold three.
    const auto long_offsets = one_partition(2, 5);
    (void)native::concat_partition_groups<FixedKey<2>, std::int64_t, NoRowIds>(
        std::move(parts), long_offsets, keys.spans(), {}, 2);
  };
  EXPECT_DEATH(short_columns(), "partition 2 spans positions 0 to 5 of 3 partitioned rows");
  auto short_run = [&] {
    using Parts = std::vector<native::PartitionGroups<std::int64_t>>;
    (void)native::concat_partition_groups<CompositeKey, std::int64_t, NoRowIds>(
        Parts(3), offsets, keys.spans(), {}, 2);
  };
  // The count is checked against the fixed number of partitions, not against the groups: these
  // three parts are all empty and are still refused.
  EXPECT_DEATH(short_run(), "expected 1024 partition results, but got 3");
}

}  // namespace
