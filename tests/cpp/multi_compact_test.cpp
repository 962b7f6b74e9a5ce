// Partition order with compacted keys: after each partition's kernel the
// key words of its groups move to the partition's first positions and the
// first positions are released; the concatenation then reads group i's key
// at position i. These tests run both forms of the same input and check
// that they give the same groups, order and value bits, on plain, packed
// and several-word keys, with keys that repeat (words move) and keys that
// are all distinct (nothing moves), on several thread counts. First-seen
// order moves the first row ids the same way and keeps each group's value
// in place of its first key word.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <random>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace {

using namespace multi_test;
using native::CompositeKey;
using native::FixedKey;
using native::NoRowIds;

// Columns whose tuples are all distinct: column 0 is a permutation of the
// rows, the others derived from it with small ranges.
Columns distinct_columns(std::size_t n, std::size_t k, std::uint64_t seed) {
  std::vector<std::int64_t> ids(n);
  std::iota(ids.begin(), ids.end(), std::int64_t{-3});
  std::mt19937_64 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<std::vector<std::int64_t>> cols(k, std::vector<std::int64_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    cols[0][r] = ids[r];
    for (std::size_t c = 1; c < k; ++c) {
      cols[c][r] = (ids[r] * static_cast<std::int64_t>(c + 7)) % 1000;
    }
  }
  return Columns(std::move(cols));
}

// The inputs of both tests at n rows: repeating tuples over plain
// full-range columns, one packed word, several words and a composite key,
// and all-distinct tuples; with f64 and i64 values.
struct MixedInputs {
  Columns two, three, eleven, distinct6;
  std::vector<double> f64;
  std::vector<std::int64_t> i64;
  MixedInputs(std::size_t n, std::uint64_t seed)
      : two(random_columns(n, 2, 300, seed + 1)),
        three(random_columns(n, 3, 40, seed + 2)),
        eleven(random_columns(n, 11, 2, seed + 3)),
        distinct6(distinct_columns(n, 6, seed + 4)),
        f64(random_f64(n, seed + 5)),
        i64(random_i64(n, seed + 6)) {}
};

// `check(inputs)` for every thread count and size, seeded by the size.
template <class F>
void for_threads_and_sizes(std::initializer_list<int> threads,
                           std::initializer_list<std::size_t> sizes, std::uint64_t seed,
                           const F& check) {
  for (int t : threads) {
    tbb::task_arena arena(t);
    arena.execute([&] {
      for (std::size_t n : sizes) {
        SCOPED_TRACE(::testing::Message() << n << " rows, " << t << " threads");
        check(MixedInputs(n, n + seed));
      }
    });
  }
}

template <class Key, Agg A, class V>
void expect_compacted_equals_first_positions(const Columns& cols, const std::vector<V>& values,
                                             bool allow_packing) {
  using State = native::StateFor<A, V>;
  using Out = typename State::Out;
  const std::span<const V> vals(values);
  const std::uint64_t n_keys = cols.cols.size();

  auto plain_rows = native::partition_columns<Key, V>(
      cols.spans(), vals, native::state_reads_value<State>, false, allow_packing);
  const auto plain_keys = plain_rows.key_views();
  const native::PartitionContext<V> plain_ctx{plain_rows.offsets, plain_keys, plain_rows.values};
  auto plain_parts = native::run_partitions_of<Key, State, V>(plain_ctx, plain_rows.packing);
  // Every group's key words at its first position, before any move.
  std::vector<std::vector<std::int64_t>> want_words(plain_keys.size());
  for (std::size_t p = 0; p < plain_parts.size(); ++p) {
    for (std::uint64_t f : plain_parts[p].first) {
      for (std::size_t w = 0; w < plain_keys.size(); ++w) {
        want_words[w].push_back(plain_keys[w][plain_rows.offsets[p] + f]);
      }
    }
  }
  const auto want = native::concat_partition_groups<Key, Out, NoRowIds>(
      std::move(plain_parts), plain_rows.offsets, plain_keys, {}, n_keys,
      plain_rows.packing ? &*plain_rows.packing : nullptr);

  auto rows = native::partition_columns<Key, V>(cols.spans(), vals,
                                                native::state_reads_value<State>, false,
                                                allow_packing);
  ASSERT_EQ(rows.packing.has_value(), plain_rows.packing.has_value());
  std::vector<std::int64_t*> writable;
  for (auto& column : rows.keys) {
    writable.push_back(column.data());
  }
  const auto keys = rows.key_views();
  const native::PartitionContext<V> ctx{rows.offsets, keys, rows.values};
  auto parts = native::run_partitions_compacted_of<Key, State, V>(ctx, rows.packing, writable);
  std::vector<std::vector<std::int64_t>> got_words(keys.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    ASSERT_EQ(parts[p].first.capacity(), 0u) << "partition " << p;
    for (std::size_t i = 0; i < parts[p].size(); ++i) {
      for (std::size_t w = 0; w < keys.size(); ++w) {
        got_words[w].push_back(keys[w][rows.offsets[p] + i]);
      }
    }
  }
  ASSERT_EQ(got_words, want_words) << agg_name(A);
  const auto got = native::concat_partition_groups<Key, Out, NoRowIds>(
      std::move(parts), rows.offsets, keys, {}, n_keys, rows.packing ? &*rows.packing : nullptr,
      true);
  ASSERT_EQ(got.result.keys_flat, want.result.keys_flat) << agg_name(A);
  ASSERT_EQ(got.result.values.size(), want.result.values.size());
  for (std::size_t g = 0; g < want.result.values.size(); ++g) {
    ASSERT_EQ(bits(got.result.values[g]), bits(want.result.values[g])) << agg_name(A) << " " << g;
  }
}

TEST(CompactedKeys, GiveTheGroupsOrderAndValuesOfFirstPositions) {
  for_threads_and_sizes({1, 2, 16}, {5000u, 120000u}, 0, [](const MixedInputs& in) {
    expect_compacted_equals_first_positions<FixedKey<2>, Agg::Sum>(in.two, in.f64, false);
    expect_compacted_equals_first_positions<FixedKey<2>, Agg::Count>(in.two, in.i64, true);
    expect_compacted_equals_first_positions<FixedKey<3>, Agg::Median>(in.three, in.f64, true);
    expect_compacted_equals_first_positions<FixedKey<3>, Agg::Var>(in.three, in.i64, false);
    expect_compacted_equals_first_positions<CompositeKey, Agg::Max>(in.eleven, in.f64, true);
    expect_compacted_equals_first_positions<CompositeKey, Agg::Prod>(in.eleven, in.i64, false);
    expect_compacted_equals_first_positions<FixedKey<6>, Agg::Sum>(in.distinct6, in.f64, true);
    expect_compacted_equals_first_positions<FixedKey<6>, Agg::Mean>(in.distinct6, in.i64, false);
  });
}

// First-seen order moves each group's first row id instead of its key
// words, and writes its value bits over the first key word column: after the
// run, row_ids[offsets[p] + i] must be the id that stood at group i's first
// position and key word column 0 at that place the bits of the plain run's
// value, with every other key word column untouched.
template <class Key, Agg A, class V>
void expect_first_rows_compacted(const Columns& cols, const std::vector<V>& values) {
  using State = native::StateFor<A, V>;
  const std::span<const V> vals(values);

  auto plain_rows = native::partition_columns<Key, V>(cols.spans(), vals,
                                                      native::state_reads_value<State>, true);
  const auto plain_keys = plain_rows.key_views();
  const native::PartitionContext<V> plain_ctx{plain_rows.offsets, plain_keys, plain_rows.values};
  const auto plain_parts = native::run_partitions_of<Key, State, V>(plain_ctx, plain_rows.packing);
  std::vector<std::uint64_t> want_rows;
  std::vector<std::uint64_t> want_bits;
  std::vector<std::uint64_t> want_counts;
  for (std::size_t p = 0; p < plain_parts.size(); ++p) {
    want_counts.push_back(plain_parts[p].size());
    for (std::size_t i = 0; i < plain_parts[p].size(); ++i) {
      want_rows.push_back(plain_rows.row_ids[plain_rows.offsets[p] + plain_parts[p].first[i]]);
      want_bits.push_back(bits(plain_parts[p].values[i]));
    }
  }

  auto rows = native::partition_columns<Key, V>(cols.spans(), vals,
                                                native::state_reads_value<State>, true);
  std::vector<std::vector<std::int64_t>> keys_before;
  for (const auto& column : rows.keys) {
    keys_before.emplace_back(column.begin(), column.end());
  }
  const auto keys = rows.key_views();
  const native::PartitionContext<V> ctx{rows.offsets, keys, rows.values};
  const std::vector<std::uint64_t> counts = native::run_first_seen_partitions_of<Key, State, V>(
      ctx, rows.packing, std::span<std::uint64_t>(rows.row_ids),
      std::span<std::int64_t>(rows.keys.front()));
  ASSERT_EQ(counts, want_counts) << agg_name(A);
  std::vector<std::uint64_t> got_rows;
  std::vector<std::uint64_t> got_bits;
  for (std::size_t p = 0; p < counts.size(); ++p) {
    for (std::size_t i = 0; i < counts[p]; ++i) {
      got_rows.push_back(rows.row_ids[rows.offsets[p] + i]);
      got_bits.push_back(static_cast<std::uint64_t>(rows.keys.front()[rows.offsets[p] + i]));
    }
  }
  ASSERT_EQ(got_rows, want_rows) << agg_name(A);
  ASSERT_EQ(got_bits, want_bits) << agg_name(A);
  for (std::size_t w = 1; w < rows.keys.size(); ++w) {
    ASSERT_TRUE(std::equal(rows.keys[w].begin(), rows.keys[w].end(), keys_before[w].begin(),
                           keys_before[w].end()))
        << "key word column " << w << " changed";
  }
}

TEST(CompactedFirstRows, HoldTheRowIdsOfTheFirstPositions) {
  // Repeating tuples (ids move) and all-distinct tuples (nothing moves).
  for_threads_and_sizes({1, 3, 16}, {7000u, 150000u}, 10, [](const MixedInputs& in) {
    expect_first_rows_compacted<FixedKey<2>, Agg::Sum>(in.two, in.f64);
    expect_first_rows_compacted<FixedKey<2>, Agg::Count>(in.two, in.i64);
    expect_first_rows_compacted<FixedKey<3>, Agg::Median>(in.three, in.f64);
    expect_first_rows_compacted<CompositeKey, Agg::Prod>(in.eleven, in.i64);
    expect_first_rows_compacted<FixedKey<6>, Agg::Mean>(in.distinct6, in.f64);
  });
}

// The move trusts the kernels' first positions: more groups than positions,
// or first positions that do not ascend from at least their group number,
// are broken invariants, whether or not any word would move.
TEST(CompactGroupKeysDeathTest, RefusesFirstPositionsNoKernelGives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::uint64_t> first;
    std::uint64_t rows;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, 2, "3 groups in partition 7 of 2 rows"},
      {{0, 2, 2}, 4, "first position 2 of group 2 in partition 7 of 4 rows"},
      {{0, 3, 1}, 4, "first position 1 of group 2 in partition 7"},
      {{0, 4}, 4, "first position 4 of group 1 in partition 7"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          native::PartitionGroups<double> part;
          part.first.assign(c.first.begin(), c.first.end());
          part.values.resize(c.first.size());
          std::vector<std::int64_t> words(16);
          std::int64_t* column = words.data();
          native::compact_group_keys(part, 7, 3, c.rows,
                                     std::span<std::int64_t* const>(&column, 1));
        },
        c.message);
  }
}

}  // namespace
