// Sorted groups over plain key columns that have no order code: each
// group's position in the partitioned key columns and its value bits are
// sorted by key tuple, and the keys are read back at the positions. Checked
// against the sequential reference (a map ordered by key tuple) on both
// sorting routes (few groups sharing their first key: those runs sorted one
// by one; many: a radix pass per column), on one and several threads.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/engine.hpp"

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
  const auto sorted = native::sort_partitioned_groups_by_columns(std::move(groups));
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

TEST(SortedPositionGroups, NoGroupWritesNothing) {
  const Columns none({{}, {}});
  auto run = native::radix_groupby_dispatch_deferred<Agg::Sum, double>(none.spans(), {});
  const auto sorted = native::sort_partitioned_groups_by_columns(std::get<0>(std::move(run)));
  EXPECT_EQ(sorted.n_groups(), 0u);
  std::vector<std::int64_t*> key_ptrs(2, nullptr);
  native::write_sorted_position_groups(sorted, key_ptrs, static_cast<double*>(nullptr));
}

}  // namespace
