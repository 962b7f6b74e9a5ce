// The multi-key dispatcher in partition order, end to end: groups and values
// against a sequential reference keyed by tuple, for every aggregation and
// value type and every key arm; the length check; zero rows; skewed and
// all-distinct inputs; independence of the thread count.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/dispatch.hpp"

namespace {

using namespace multi_test;

#ifdef NATIVE_SANITIZED
constexpr std::size_t kRows = 1500;
constexpr std::size_t kBigRows = 20000;
#else
constexpr std::size_t kRows = 6000;
constexpr std::size_t kBigRows = 300000;
#endif

TEST(MultiDispatch, MatchesSequentialReferenceForEveryPairAndKeyArm) {
  // 0 and 11 key columns take the variable-length arm, 1 to 10 the
  // fixed-width arms. A small domain for many columns keeps groups repeating.
  for (std::size_t k = 0; k <= 11; ++k) {
    const std::size_t domain = k <= 2 ? 40 : (k <= 5 ? 4 : 2);
    const Columns cols = random_columns(kRows, k, domain, 1000 + k);
    for_each_pair([&]<Agg A, class V>() {
      const auto values = random_values<V>(kRows, 77 + k);
      const auto got = run_groups<A, V>(cols, values);
      const auto want = reference<A, V>(cols, std::span<const V>(values));
      EXPECT_EQ(got, want) << agg_name(A) << (std::is_same_v<V, double> ? " f64" : " i64")
                           << " with " << k << " key columns";
      if (k == 0) {
        EXPECT_EQ(got.size(), 1u);
      }
    });
  }
}

TEST(MultiDispatch, KeysDifferingOnlyInTheLastColumnAreDistinctGroups) {
  for (std::size_t k = 1; k <= 11; ++k) {
    // Rows alternate between two tuples equal in columns 0..k-2.
    std::vector<std::vector<std::int64_t>> c(k, std::vector<std::int64_t>(9, 5));
    for (std::size_t r = 0; r < 9; ++r) {
      c[k - 1][r] = static_cast<std::int64_t>(r % 2);
    }
    const Columns cols(std::move(c));
    const std::vector<std::int64_t> values(9, 1);
    const auto got = run_groups<Agg::Count, std::int64_t>(cols, values);
    Tuple a(k, 5), b(k, 5);
    a[k - 1] = 0;
    b[k - 1] = 1;
    EXPECT_EQ(got, (std::map<Tuple, std::uint64_t>{{a, 5}, {b, 4}})) << k << " key columns";
  }
  // Column order matters: (1, 2) and (2, 1) are two groups; so are five
  // words read forwards and backwards.
  const Columns two({{1, 2, 1}, {2, 1, 2}});
  EXPECT_EQ((run_groups<Agg::Count, std::int64_t>(two, {7, 7, 7})),
            (std::map<Tuple, std::uint64_t>{{{1, 2}, 2}, {{2, 1}, 1}}));
  const Columns five({{1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}});
  EXPECT_EQ((run_groups<Agg::Count, std::int64_t>(five, {0, 0})),
            (std::map<Tuple, std::uint64_t>{{{1, 2, 3, 4, 5}, 1}, {{5, 4, 3, 2, 1}, 1}}));
}

template <Agg A, class V>
std::string length_error(const std::vector<std::size_t>& lens, std::size_t n_values) {
  std::vector<std::vector<std::int64_t>> c;
  for (std::size_t len : lens) {
    c.emplace_back(len, 0);
  }
  const Columns cols(std::move(c));
  const std::vector<V> values(n_values);
  auto r = native::radix_groupby_dispatch<A, V>(cols.spans(), std::span<const V>(values));
  const auto* e = std::get_if<std::string>(&r);
  return e ? *e : std::string("<no error>");
}

TEST(MultiDispatch, LengthMismatchNamesTheFirstBadColumn) {
  struct Case {
    std::vector<std::size_t> lens;
    std::size_t n_values;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{5, 4, 3}, 5, "Key column 1 has length 4, expected 5"},
      {{5, 5, 4}, 5, "Key column 2 has length 4, expected 5"},
      {{4}, 5, "Key column 0 has length 4, expected 5"},
      {{0, 3, 0}, 0, "Key column 1 has length 3, expected 0"},
      {{6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7}, 6, "Key column 11 has length 7, expected 6"},
      {{6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7}, 0, "Key column 0 has length 6, expected 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((length_error<Agg::Sum, double>(c.lens, c.n_values)), c.message);
    EXPECT_EQ((length_error<Agg::Count, std::int64_t>(c.lens, c.n_values)), c.message);
    EXPECT_EQ((length_error<Agg::Var, double>(c.lens, c.n_values)), c.message);
    EXPECT_EQ((length_error<Agg::Median, std::int64_t>(c.lens, c.n_values)), c.message);
  }
}

TEST(MultiDispatch, ZeroRowsGiveTheEmptyResultWithTheKeyCount) {
  // Var, std and median answer at once; the other six run every stage over
  // 1024 empty partitions. Both give the same empty record, in partition
  // order and in first-seen order of either width.
  for (std::size_t k = 0; k <= 11; ++k) {
    const Columns cols{std::vector<std::vector<std::int64_t>>(k)};
    for_each_pair([&]<Agg A, class V>() {
      for (auto dispatch : {&native::radix_groupby_dispatch<A, V>,
                            &native::radix_groupby_dispatch_firstseen_u32<A, V>,
                            &native::radix_groupby_dispatch_firstseen_u64<A, V>}) {
        auto r = dispatch(cols.spans(), std::span<const V>());
        ASSERT_EQ(r.index(), 0u);
        const auto& res = std::get<0>(r);
        EXPECT_TRUE(res.keys_flat.empty());
        EXPECT_TRUE(res.values.empty());
        EXPECT_FALSE(res.order.has_value());
        EXPECT_EQ(res.n_keys, k) << agg_name(A);
      }
    });
  }
}

TEST(MultiDispatch, OneRowIsOneGroup) {
  const Columns cols({{-3}, {std::numeric_limits<std::int64_t>::min()}});
  const auto var = run_groups<Agg::Var, double>(cols, {2.5});
  const auto median = run_groups<Agg::Median, std::int64_t>(cols, {-9});
  const Tuple key{-3, std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(var, (std::map<Tuple, std::uint64_t>{{key, QUIET_NAN_BITS}}));
  EXPECT_EQ(median, (std::map<Tuple, std::uint64_t>{{key, bits(-9.0)}}));
}

TEST(MultiDispatch, OneHotKeyAndAllDistinctKeys) {
  const std::size_t n = kBigRows;
  // One tuple over every row: one partition holds everything.
  {
    const Columns cols({std::vector<std::int64_t>(n, 42), std::vector<std::int64_t>(n, -42)});
    const auto values = random_f64(n, 5);
    EXPECT_EQ((run_groups<Agg::Sum, double>(cols, values)),
              (reference<Agg::Sum, double>(cols, std::span<const double>(values))));
    EXPECT_EQ((run_groups<Agg::Median, double>(cols, values)),
              (reference<Agg::Median, double>(cols, std::span<const double>(values))));
    const auto counts = run_groups<Agg::Count, std::int64_t>(cols, std::vector<std::int64_t>(n));
    EXPECT_EQ(counts, (std::map<Tuple, std::uint64_t>{{{42, -42}, n}}));
  }
  // Every row its own tuple: as many groups as rows, each value its row's.
  {
    std::vector<std::int64_t> a(n), b(n);
    std::vector<std::int64_t> values(n);
    for (std::size_t r = 0; r < n; ++r) {
      a[r] = static_cast<std::int64_t>(r / 3);
      b[r] = static_cast<std::int64_t>(r % 3) - 1;
      values[r] = static_cast<std::int64_t>(r * 2654435761u);
    }
    const Columns cols({a, b});
    const auto sums = run_groups<Agg::Sum, std::int64_t>(cols, values);
    ASSERT_EQ(sums.size(), n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto it = sums.find({a[r], b[r]});
      ASSERT_NE(it, sums.end());
      ASSERT_EQ(it->second, bits(values[r]));
    }
    const auto stds = run_groups<Agg::Std, std::int64_t>(cols, values);
    ASSERT_EQ(stds.size(), n);
    for (const auto& [t, v] : stds) {
      ASSERT_EQ(v, QUIET_NAN_BITS);
    }
  }
}

TEST(MultiDispatch, RunsOfOneKeyBetweenNewGroupsFoldLikeTheReference) {
  // Rows come in runs of one tuple; the second half revisits the tuples of
  // the first after every group exists and the maps have grown many times.
  std::mt19937_64 rng(3);
  std::vector<std::int64_t> a, b;
  for (int half = 0; half < 2; ++half) {
    for (std::int64_t t = 0; t < 3000; ++t) {
      const std::size_t run = 1 + rng() % 9;
      for (std::size_t j = 0; j < run; ++j) {
        a.push_back(half == 0 ? t : 2999 - t);
        b.push_back((half == 0 ? t : 2999 - t) % 7);
      }
    }
  }
  for (std::size_t k : {2u, 11u}) {
    std::vector<std::vector<std::int64_t>> c(k, b);
    c[0] = a;
    const Columns cols(std::move(c));
    const auto values = random_f64(a.size(), 4);
    EXPECT_EQ((run_groups<Agg::Sum, double>(cols, values)),
              (reference<Agg::Sum, double>(cols, std::span<const double>(values))));
    EXPECT_EQ((run_groups<Agg::Median, double>(cols, values)),
              (reference<Agg::Median, double>(cols, std::span<const double>(values))));
  }
}

TEST(MultiDispatch, ResultsAreBitIdenticalForOneTwoAndManyThreads) {
  const std::size_t n = kBigRows / 10;
  for (std::size_t k : {2u, 6u, 11u}) {
    const Columns cols = random_columns(n, k, k == 2 ? 300 : 3, 31 + k);
    for_each_pair([&]<Agg A, class V>() {
      const auto values = random_values<V>(n, 9 + k);
      std::vector<std::map<Tuple, std::uint64_t>> runs;
      for (int threads : {1, 2, 16}) {
        tbb::task_arena arena(threads);
        arena.execute([&] { runs.push_back(run_groups<A, V>(cols, values)); });
      }
      const auto want = reference<A, V>(cols, std::span<const V>(values));
      for (const auto& got : runs) {
        EXPECT_EQ(got, want) << agg_name(A) << " with " << k << " key columns";
      }
    });
  }
}

}  // namespace
