// The folds of the few-groups path that read each tuple's rows in row order
// (the f64 sum, product, var, the median) through the runs' blocks: rows
// that fill their runs' blocks exactly, so that every chunk ends on a block
// taken and left empty, and medians over NaN values, which leave unused
// places among a run's grouped values (tuples all NaN among them, and runs
// of most rows, grouped in parallel), against the partitioned path on 1, 2
// and 16 threads.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "few_groups_test_util.hpp"

namespace {

using namespace few_test;

template <Agg A, class V>
void expect_partitioned_result(const Columns& cols, const std::vector<V>& values,
                               const std::string& what) {
  using State = native::StateFor<A, V>;
  const auto want = partitioned<FixedKey<2>, State, V>(cols, values);
  for (int threads : {1, 2, 16}) {
    std::optional<CollectedGroups<native::ResultType<A, V>, std::uint64_t>> got;
    tbb::task_arena arena(threads);
    arena.execute([&] { got = few_tuples<FixedKey<2>, A, V>(cols, values); });
    ASSERT_TRUE(got.has_value()) << what;
    expect_same_groups(*got, want, what + " on " + std::to_string(threads) + " threads");
  }
}

// Values whose sums and products depend on the order they are folded in.
std::vector<double> order_sensitive(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v(n);
  for (auto& x : v) {
    const double m = std::ldexp(1.0 + static_cast<double>(rng() % 1000) / 1000.0,
                                static_cast<int>(rng() % 60) - 30);
    x = rng() % 2 == 0 ? m : -m;
  }
  return v;
}

// 2^17 rows cut into chunks of 2^16 (one thread) or 2^15 rows (more), and
// the blocks of every thread count divide a chunk's rows of each tuple: one
// tuple, and two tuples in alternate rows (one in each of two runs).
TEST(FewRunBlocks, RowsFillingTheBlocksExactlyMatchThePartitions) {
  const std::size_t n = std::size_t{1} << 17;
  for (int tuples : {1, 2}) {
    std::vector<std::int64_t> a(n);
    std::vector<std::int64_t> b(n, -7);
    for (std::size_t r = 0; r < n; ++r) {
      a[r] = tuples == 1 ? 40 : 40 + static_cast<std::int64_t>(r % 2);
    }
    const Columns cols({a, b});
    const auto f = order_sensitive(n, 5 + tuples);
    std::vector<std::int64_t> i(n);
    for (std::size_t r = 0; r < n; ++r) {
      i[r] = static_cast<std::int64_t>(r * 2654435761u % 2001) - 1000;
    }
    const std::string what = std::to_string(tuples) + " tuple(s) filling their blocks";
    expect_partitioned_result<Agg::Sum, double>(cols, f, what + ", sum f64");
    expect_partitioned_result<Agg::Prod, double>(cols, f, what + ", prod f64");
    expect_partitioned_result<Agg::Var, double>(cols, f, what + ", var f64");
    expect_partitioned_result<Agg::Median, double>(cols, f, what + ", median f64");
    expect_partitioned_result<Agg::Median, std::int64_t>(cols, i, what + ", median i64");
  }
}

// Few tuples, most rows in one: 80% of the rows in tuple (40, -5), the
// others spread over three more, so that runs hold more than a thread's
// share of the rows (grouped chunk by chunk in parallel) and one tuple more
// than a thread's share of the values (its median picked on the pool).
Columns skewed_columns(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> a(n);
  std::vector<std::int64_t> b(n, -5);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = rng() % 5 == 0 ? 41 + static_cast<std::int64_t>(rng() % 3) : 40;
  }
  return Columns({a, b});
}

// Medians over NaN values: a third of the tuples hold only NaN, the others
// NaN in every third row and signed zeros, over small ranges, hashed tuples
// and a few tuples of which one holds most rows.
TEST(FewRunBlocks, MediansOverNaNValuesMatchThePartitions) {
  const std::size_t n = kRows * 3;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Columns small = ranged_columns(n, {{1, 30}, {-4, 4}}, 31);
  const Columns hashed = hashed_columns(n, 300, 32);
  const Columns skewed = skewed_columns(n, 34);
  for (const Columns* cols : {&small, &hashed, &skewed}) {
    std::mt19937_64 rng(33);
    std::vector<double> v(n);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t t = static_cast<std::uint64_t>(cols->cols[0][r]) ^
                              (static_cast<std::uint64_t>(cols->cols[1][r]) * 3);
      if (t % 3 == 0 || r % 3 == 0) {
        v[r] = nan;
      } else {
        const auto p = rng() % 8;
        v[r] = p == 0 ? -0.0 : p == 1 ? 0.0 : static_cast<double>(rng() % 200) * 0.25 - 20.0;
      }
    }
    const std::string what = cols == &small    ? "NaN medians, small ranges"
                             : cols == &hashed ? "NaN medians, hashed tuples"
                                               : "NaN medians, one tuple of most rows";
    expect_partitioned_result<Agg::Median, double>(*cols, v, what);
    if (cols == &skewed) {
      std::vector<std::int64_t> i(n);
      for (std::size_t r = 0; r < n; ++r) {
        i[r] = static_cast<std::int64_t>(rng() % 2001) - 1000;
      }
      expect_partitioned_result<Agg::Median, std::int64_t>(*cols, i, what + ", i64");
    }
  }
}

}  // namespace
