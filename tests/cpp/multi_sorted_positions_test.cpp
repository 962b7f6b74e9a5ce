// Sorted groups over plain key columns that have no order code: each
// group's position in the partitioned key columns and its value bits are
// sorted by key tuple, and the keys are read back at the positions. Checked
// against the sequential reference (a map ordered by key tuple) on both
// sorting routes (few groups sharing their first key: those runs sorted one
// by one; many: a radix pass per column), on one and several threads, and
// the same for the result columns made from them and from first-seen groups.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/partition.hpp"

namespace {

using namespace multi_test;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

struct SortCase {
  const char* name;
  std::size_t n_rows;
  std::size_t n_keys;
  // Distinct first keys among the tuples (0: as many as tuples, with one
  // tuple in 32 repeating the previous one's first key).
  std::size_t first_domain;
};

// Rows drawn from n_rows / 2 tuples whose columns span the whole i64 range
// (the extremes included), so that no packing and no order code applies.
Columns sort_case_columns(const SortCase& c, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::size_t n_tuples = c.n_rows / 2;
  std::vector<std::vector<std::int64_t>> tuples(c.n_keys, std::vector<std::int64_t>(n_tuples));
  const std::int64_t extremes[] = {I64_MIN, I64_MAX, -1, 0};
  for (std::size_t t = 0; t < n_tuples; ++t) {
    for (std::size_t k = 0; k < c.n_keys; ++k) {
      tuples[k][t] = t < 4 ? extremes[(t + k) % 4] : static_cast<std::int64_t>(rng());
    }
    if (c.first_domain != 0) {
      tuples[0][t] = t < 4 ? extremes[t] : static_cast<std::int64_t>(rng() % c.first_domain) - 5;
    } else if (t > 4 && rng() % 32 == 0) {
      tuples[0][t] = tuples[0][t - 1];
    }
  }
  std::vector<std::vector<std::int64_t>> cols(c.n_keys, std::vector<std::int64_t>(c.n_rows));
  for (std::size_t r = 0; r < c.n_rows; ++r) {
    const std::size_t t = rng() % n_tuples;
    for (std::size_t k = 0; k < c.n_keys; ++k) {
      cols[k][r] = tuples[k][t];
    }
  }
  return Columns(std::move(cols));
}

template <Agg A, class V>
void expect_sorted_by_positions(const SortCase& c) {
  const Columns cols = sort_case_columns(c, c.n_rows + c.n_keys);
  const std::vector<V> values = random_values<V>(c.n_rows, 7);
  const std::map<Tuple, std::uint64_t> want = reference<A, V>(cols, std::span<const V>(values));
  auto run = native::radix_groupby_dispatch_deferred<A, V>(cols.spans(), std::span<const V>(values));
  auto& groups = std::get<0>(run);
  ASSERT_FALSE(groups.packing.has_value());
  ASSERT_FALSE(native::key_order_code(groups.n_keys, nullptr).has_value());
  auto sorted = native::sort_partitioned_groups_by_columns(std::move(groups));
  ASSERT_EQ(sorted.n_groups(), want.size());
  using Out = native::ResultType<A, V>;
  std::vector<std::vector<std::int64_t>> keys_out(c.n_keys,
                                                  std::vector<std::int64_t>(want.size()));
  std::vector<std::int64_t*> key_ptrs;
  for (auto& k : keys_out) {
    key_ptrs.push_back(k.data());
  }
  std::vector<Out> values_out(want.size());
  native::write_sorted_position_groups(sorted, key_ptrs, values_out.data());
  std::size_t g = 0;
  for (const auto& [tuple, value_bits] : want) {
    for (std::size_t k = 0; k < c.n_keys; ++k) {
      ASSERT_EQ(keys_out[k][g], tuple[k]) << "group " << g << " column " << k;
    }
    ASSERT_EQ(bits(values_out[g]), value_bits) << "group " << g;
    ++g;
  }
  // The same groups as result columns, each partitioned key column given
  // back once read.
  const auto columns = native::sorted_position_columns(std::move(sorted));
  ASSERT_EQ(columns.keys.size(), c.n_keys);
  for (std::size_t k = 0; k < c.n_keys; ++k) {
    ASSERT_TRUE(std::equal(columns.keys[k].begin(), columns.keys[k].end(), keys_out[k].begin(),
                           keys_out[k].end()))
        << "column " << k;
  }
  ASSERT_TRUE(std::equal(columns.values.begin(), columns.values.end(), values_out.begin(),
                         values_out.end(), [](Out a, Out b) { return bits(a) == bits(b); }));
}

TEST(SortedPositionGroups, MatchTheReferenceOnEitherRouteAndThreadCount) {
  const SortCase cases[] = {
      {"first keys nearly distinct, runs sorted one by one", 60000, 3, 0},
      {"first keys shared widely, a pass per column", 60000, 3, 40},
      {"two columns, first keys from four values", 40000, 2, 4},
      {"eleven columns, first keys shared widely", 20000, 11, 25},
  };
  for (const int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (const SortCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads");
        expect_sorted_by_positions<Agg::Sum, double>(c);
        expect_sorted_by_positions<Agg::Min, std::int64_t>(c);
        expect_sorted_by_positions<Agg::Median, double>(c);
      }
    });
  }
}

TEST(FirstSeenColumns, MatchTheGroupsWrittenIntoBuffers) {
  // Many groups (the large path) and a few, in first-seen order: the
  // columns hold what the write into buffers gives.
  for (const std::size_t n_rows : {60000u, 300u}) {
    SCOPED_TRACE(::testing::Message() << n_rows << " rows");
    const Columns cols = sort_case_columns({"", n_rows, 3, 0}, 11);
    const std::vector<double> values = random_f64(n_rows, 12);
    auto run = native::radix_groupby_dispatch_firstseen_deferred_u32<Agg::Sum, double>(
        cols.spans(), std::span<const double>(values));
    auto groups = std::get<0>(std::move(run));
    const std::size_t n = groups.n_groups();
    ASSERT_GT(n, 0u);
    std::vector<std::vector<std::int64_t>> keys_out(3, std::vector<std::int64_t>(n));
    std::vector<std::int64_t*> key_ptrs{keys_out[0].data(), keys_out[1].data(),
                                        keys_out[2].data()};
    std::vector<double> values_out(n);
    native::write_first_seen_groups(groups, cols.spans(), key_ptrs, values_out.data());
    const auto columns = native::first_seen_columns(std::move(groups), cols.spans());
    ASSERT_EQ(columns.keys.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_TRUE(std::equal(columns.keys[k].begin(), columns.keys[k].end(),
                             keys_out[k].begin(), keys_out[k].end()))
          << "column " << k;
    }
    ASSERT_TRUE(std::equal(columns.values.begin(), columns.values.end(), values_out.begin(),
                           values_out.end(),
                           [](double a, double b) { return bits(a) == bits(b); }));
  }
}

TEST(SortedPositionGroups, NoGroupWritesNothing) {
  const Columns none({{}, {}});
  auto run = native::radix_groupby_dispatch_deferred<Agg::Sum, double>(none.spans(), {});
  const auto sorted = native::sort_partitioned_groups_by_columns(std::get<0>(std::move(run)));
  EXPECT_EQ(sorted.n_groups(), 0u);
  std::vector<std::int64_t*> key_ptrs(2, nullptr);
  native::write_sorted_position_groups(sorted, key_ptrs, static_cast<double*>(nullptr));
}

// Partition-order groups built by hand, so that the layouts the kernels
// leave can be chosen: each column spread over its own domain (0: the whole
// i64 range), the groups dealt to random partitions, each partition's rows
// `gap` filler rows per group longer than its groups. Compacted: group i of
// a partition at the partition's position i; otherwise at first position
// i * (gap + 1) + gap.
struct HandCase {
  const char* name;
  std::size_t n_groups;
  std::vector<std::uint64_t> domains;
  bool compacted;
  std::size_t gap;
};

template <class Out>
struct HandGroups {
  native::PartitionedGroups<Out> groups;
  std::map<Tuple, std::uint64_t> want;
};

template <class Out>
HandGroups<Out> hand_groups(const HandCase& c, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::size_t n_keys = c.domains.size();
  std::set<Tuple> tuples;
  for (std::size_t tries = 0; tuples.size() < c.n_groups && tries < 4 * c.n_groups + 16; ++tries) {
    Tuple t(n_keys);
    for (std::size_t k = 0; k < n_keys; ++k) {
      t[k] = c.domains[k] == 0 ? static_cast<std::int64_t>(rng())
                               : static_cast<std::int64_t>(rng() % c.domains[k]) - 1;
    }
    tuples.insert(t);
  }
  std::vector<std::vector<Tuple>> by_part(native::NUM_PARTITIONS);
  for (const Tuple& t : tuples) {
    by_part[rng() % native::NUM_PARTITIONS].push_back(t);
  }
  HandGroups<Out> out;
  auto& g = out.groups;
  g.n_keys = n_keys;
  g.keys_compacted = c.compacted;
  g.offsets.assign(native::NUM_PARTITIONS + 1, 0);
  for (std::size_t p = 0; p < native::NUM_PARTITIONS; ++p) {
    std::shuffle(by_part[p].begin(), by_part[p].end(), rng);
    g.offsets[p + 1] = g.offsets[p] + by_part[p].size() * (c.gap + 1);
  }
  const std::size_t rows = g.offsets.back();
  g.keys.resize(n_keys);
  for (auto& column : g.keys) {
    column.resize(rows);
    std::fill(column.begin(), column.end(), I64_MIN);  // the filler rows
  }
  g.parts.resize(native::NUM_PARTITIONS);
  for (std::size_t p = 0; p < native::NUM_PARTITIONS; ++p) {
    auto& part = g.parts[p];
    for (std::size_t i = 0; i < by_part[p].size(); ++i) {
      const std::uint64_t at = c.compacted ? i : i * (c.gap + 1) + c.gap;
      if (!c.compacted) {
        part.first.push_back(at);
      }
      for (std::size_t k = 0; k < n_keys; ++k) {
        g.keys[k][g.offsets[p] + at] = by_part[p][i][k];
      }
      const std::uint64_t value_bits = rng();
      part.values.push_back(std::bit_cast<Out>(value_bits));
      out.want.emplace(by_part[p][i], value_bits);
    }
  }
  return out;
}

template <class Out>
void expect_hand_groups_sorted(const HandGroups<Out>& hand, bool narrow) {
  const std::size_t n = hand.want.size();
  const std::size_t n_keys = static_cast<std::size_t>(hand.groups.n_keys);
  native::PartitionedGroups<Out> groups = hand.groups;
  auto sorted = native::sort_partitioned_groups_by_columns(std::move(groups), narrow);
  ASSERT_EQ(sorted.n_groups(), n);
  ASSERT_EQ(sorted.order.index(), narrow ? 0u : 1u);
  std::vector<std::vector<std::int64_t>> keys_out(n_keys, std::vector<std::int64_t>(n));
  std::vector<std::int64_t*> key_ptrs;
  for (auto& k : keys_out) {
    key_ptrs.push_back(k.data());
  }
  std::vector<Out> values_out(n);
  native::write_sorted_position_groups(sorted, key_ptrs, values_out.data());
  const auto columns = native::sorted_position_columns(std::move(sorted));
  ASSERT_EQ(columns.keys.size(), n_keys);
  ASSERT_EQ(columns.values.size(), n);
  std::size_t i = 0;
  for (const auto& [tuple, value_bits] : hand.want) {
    for (std::size_t k = 0; k < n_keys; ++k) {
      ASSERT_EQ(keys_out[k][i], tuple[k]) << "place " << i << " column " << k;
      ASSERT_EQ(columns.keys[k][i], tuple[k]) << "place " << i << " column " << k;
    }
    ASSERT_EQ(bits(values_out[i]), value_bits) << "place " << i;
    ASSERT_EQ(bits(columns.values[i]), value_bits) << "place " << i;
    ++i;
  }
}

TEST(SortedPositionGroups, HandBuiltLayoutsOnEveryRouteIndexWidthAndThreadCount) {
  const HandCase cases[] = {
      {"distinct first keys, compacted and full", 40000, {0, 0, 0}, true, 0},
      {"compacted, partitions moved left", 30000, {0, 0}, true, 2},
      {"ties through two columns", 30000, {3, 5, 0}, true, 1},
      {"one first key: a run larger than one core's room", 70000, {1, 0}, true, 0},
      {"first positions with gaps", 30000, {0, 0, 0}, false, 2},
      {"first positions, ties through all but the last column", 20000, {2, 2, 3, 0}, false, 1},
      {"few groups", 500, {4, 0}, false, 1},
      {"one group", 1, {0, 0}, true, 3},
  };
  const auto on_every_route = [](const auto& hand, const char* name) {
    for (const int threads : {1, 3, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        for (const bool narrow : {true, false}) {
          SCOPED_TRACE(::testing::Message() << name << (narrow ? ", 32-bit" : ", 64-bit")
                                            << " order, " << threads << " threads");
          expect_hand_groups_sorted(hand, narrow);
        }
      });
    }
  };
  for (const HandCase& c : cases) {
    const std::uint64_t seed = c.n_groups * 31 + c.domains.size();
    on_every_route(hand_groups<double>(c, seed), c.name);
    on_every_route(hand_groups<std::int64_t>(c, seed), c.name);
  }
}

using SortedPositionGroupsDeathTest = ::testing::Test;

TEST(SortedPositionGroupsDeathTest, BrokenGroupsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two groups of one key tuple.
  auto duplicated = [] {
    HandGroups<double> hand = hand_groups<double>({"", 2, {5, 5}, false, 1}, 9);
    auto& g = hand.groups;
    // Both groups' first positions show the first group's key words.
    for (std::size_t p = 0; p < native::NUM_PARTITIONS; ++p) {
      for (const std::uint64_t at : g.parts[p].first) {
        for (auto& column : g.keys) {
          column[g.offsets[p] + at] = 7;
        }
      }
    }
    (void)native::sort_partitioned_groups_by_columns(std::move(g));
  };
  EXPECT_DEATH(duplicated(), "sorted groups repeat the key tuple before them");
  auto descending = [] {
    HandGroups<double> hand = hand_groups<double>({"", 3000, {0, 0}, false, 1}, 5);
    auto& g = hand.groups;
    for (auto& part : g.parts) {
      if (part.first.size() >= 2) {
        std::swap(part.first[0], part.first[1]);
        break;
      }
    }
    (void)native::sort_partitioned_groups_by_columns(std::move(g));
  };
  EXPECT_DEATH(descending(), "first position .* of group .* in partition");
}

}  // namespace
