// Sorting multi-key results by key tuple when the first column nearly
// decides the order: one pass over the first column, then each run of
// equal first keys sorted by the whole row. These tests check that path
// and its fallback (too many equal first keys: the passes over every
// column) against an independent sort, on several thread counts, and the
// deferred form that leaves a large result's permutation pending.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "radix_groupby/order.hpp"

namespace {

using native::MultiGroupByResult;

// n groups of k columns with distinct rows: the first column full-range,
// with about `tied_percent` of the groups sharing their first key with one
// to four others; the later columns small (so runs need them).
MultiGroupByResult<double> result_with_runs(std::size_t n, std::uint64_t k, unsigned tied_percent,
                                            std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::set<std::vector<std::int64_t>> seen;
  MultiGroupByResult<double> r;
  r.n_keys = k;
  std::vector<std::int64_t> row(k);
  while (r.values.size() < n) {
    const bool run = gen() % 100 < tied_percent;
    const std::int64_t first = static_cast<std::int64_t>(gen());
    const std::size_t copies = run ? 2 + gen() % 4 : 1;
    for (std::size_t i = 0; i < copies && r.values.size() < n; ++i) {
      row[0] = gen() % 16 == 0 ? std::numeric_limits<std::int64_t>::min() + i : first;
      for (std::uint64_t c = 1; c < k; ++c) {
        row[c] = static_cast<std::int64_t>(gen() % 7) - 3;
      }
      if (seen.insert(row).second) {
        r.keys_flat.insert(r.keys_flat.end(), row.begin(), row.end());
        r.values.push_back(-0.5 * static_cast<double>(r.values.size()));
      }
    }
  }
  return r;
}

std::vector<std::pair<std::vector<std::int64_t>, double>> sorted_rows(
    const MultiGroupByResult<double>& r) {
  const std::size_t k = r.n_keys;
  std::vector<std::pair<std::vector<std::int64_t>, double>> rows;
  for (std::size_t g = 0; g < r.values.size(); ++g) {
    rows.emplace_back(std::vector<std::int64_t>(r.keys_flat.begin() + g * k,
                                                r.keys_flat.begin() + (g + 1) * k),
                      r.values[g]);
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

TEST(SortGroupbyResult, RunsOfEqualFirstKeysAndTheirFallback) {
  // 0 and 3 percent tied: the first-column path; 40 percent: the fallback.
  for (unsigned tied : {0u, 3u, 40u}) {
    for (std::uint64_t k : {2ULL, 4ULL}) {
      const auto original = result_with_runs(30000, k, tied, tied * 10 + k);
      const auto want = sorted_rows(original);
      for (int threads : {1, 2, 16}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
          auto r = original;
          native::sort_groupby_result(r);
          ASSERT_EQ(r.values.size(), want.size());
          for (std::size_t g = 0; g < want.size(); ++g) {
            const std::vector<std::int64_t> row(r.keys_flat.begin() + g * k,
                                                r.keys_flat.begin() + (g + 1) * k);
            ASSERT_EQ(row, want[g].first) << tied << "% tied, " << k << " keys, group " << g;
            ASSERT_EQ(r.values[g], want[g].second) << g;
          }
        });
      }
    }
  }
}

// The deferred form: past the eager limit the rows stay and `order` holds
// the permutation that gives the sorted result; up to it, applied at once.
TEST(SortGroupbyResult, DeferredLeavesLargeResultsToTheConversion) {
  for (std::size_t n : {1000u, 60000u}) {
    const std::uint64_t k = 4;
    const auto original = result_with_runs(n, k, 3, n);
    const auto want = sorted_rows(original);
    auto r = original;
    native::sort_groupby_result_deferred(r);
    const bool deferred = n * k > native::EAGER_REORDER_MAX_CELLS;
    ASSERT_EQ(r.order.has_value(), deferred) << n;
    if (deferred) {
      ASSERT_EQ(r.keys_flat, original.keys_flat);
    }
    for (std::size_t g = 0; g < want.size(); ++g) {
      const std::size_t src = deferred ? (*r.order)[g] : g;
      ASSERT_LT(src, n);
      const std::vector<std::int64_t> row(r.keys_flat.begin() + src * k,
                                          r.keys_flat.begin() + (src + 1) * k);
      ASSERT_EQ(row, want[g].first) << n << " groups, place " << g;
      ASSERT_EQ(r.values[src], want[g].second);
    }
  }
}

}  // namespace
