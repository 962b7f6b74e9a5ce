// Partition order whose partitioned key columns become the result's own
// columns: the in-place left move of every partition's groups to its place
// in the concatenation, and the result built on it, against the plain
// concatenation of the same groups.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "multi_test_util.hpp"
#include "radix_groupby/dispatch_impl.hpp"

namespace {

using namespace multi_test;

// Partition sizes and group counts (at most the size) of one layout.
struct Layout {
  std::string name;
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> groups;
};

std::vector<Layout> layouts() {
  constexpr std::size_t P = native::NUM_PARTITIONS;
  std::mt19937_64 rng(77);
  const auto size_of = [&](std::size_t) { return 20 + rng() % 90; };
  std::vector<Layout> out;
  {
    Layout l{"gaps everywhere", {}, {}};
    for (std::size_t p = 0; p < P; ++p) {
      l.sizes.push_back(size_of(p));
      l.groups.push_back(1 + rng() % l.sizes.back());
    }
    out.push_back(l);
  }
  {
    Layout l{"gaps only at the start", {}, {}};
    for (std::size_t p = 0; p < P; ++p) {
      l.sizes.push_back(size_of(p));
      l.groups.push_back(p < 5 ? l.sizes.back() / 2 : l.sizes.back());
    }
    out.push_back(l);
  }
  {
    Layout l{"no gap", {}, {}};
    for (std::size_t p = 0; p < P; ++p) {
      l.sizes.push_back(size_of(p));
      l.groups.push_back(l.sizes.back());
    }
    out.push_back(l);
  }
  {
    Layout l{"empty partitions", {}, {}};
    for (std::size_t p = 0; p < P; ++p) {
      l.sizes.push_back(p % 7 == 3 ? 0 : size_of(p));
      // Partitions with rows but no group, and full ones between.
      l.groups.push_back(p % 5 == 1 ? 0 : p % 5 == 2 ? l.sizes.back() : l.sizes.back() * 2 / 3);
    }
    out.push_back(l);
  }
  {
    Layout l{"one partition holds every group", {}, {}};
    for (std::size_t p = 0; p < P; ++p) {
      l.sizes.push_back(size_of(p));
      l.groups.push_back(p == 700 ? l.sizes.back() : 0);
    }
    out.push_back(l);
  }
  return out;
}

TEST(MovePartitionsLeft, GivesThePlainConcatenation) {
  for (const Layout& layout : layouts()) {
    const std::size_t P = layout.sizes.size();
    std::vector<std::uint64_t> offsets(P + 1, 0);
    std::vector<std::uint64_t> starts(P + 1, 0);
    for (std::size_t p = 0; p < P; ++p) {
      offsets[p + 1] = offsets[p] + layout.sizes[p];
      starts[p + 1] = starts[p] + layout.groups[p];
    }
    for (const std::size_t width : {std::size_t{1}, std::size_t{3}}) {
      // Every entry tells its column and position; the groups are each
      // partition's first entries.
      std::vector<std::vector<std::int64_t>> source(width, std::vector<std::int64_t>(offsets[P]));
      std::vector<std::vector<std::int64_t>> want(width);
      for (std::size_t c = 0; c < width; ++c) {
        for (std::uint64_t i = 0; i < offsets[P]; ++i) {
          source[c][i] = static_cast<std::int64_t>(c * 1000000 + i);
        }
        for (std::size_t p = 0; p < P; ++p) {
          want[c].insert(want[c].end(), source[c].begin() + offsets[p],
                         source[c].begin() + offsets[p] + layout.groups[p]);
        }
      }
      for (const int threads : {1, 3, 16}) {
        auto columns = source;
        std::vector<std::int64_t*> ptrs;
        for (auto& col : columns) ptrs.push_back(col.data());
        tbb::task_arena arena(threads);
        arena.execute([&] { native::move_partitions_left(ptrs, offsets, starts); });
        for (std::size_t c = 0; c < width; ++c) {
          columns[c].resize(starts[P]);
          EXPECT_EQ(columns[c], want[c]) << layout.name << ", " << width << " columns, "
                                         << threads << " threads";
        }
      }
    }
  }
}

// n rows of `width` full-range key columns (no packing) with about `groups`
// distinct tuples, or `packable` columns of small ranges.
Columns keys_with_groups(std::size_t n, std::size_t width, std::size_t groups, bool packable,
                         std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> pool(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    pool[i] = packable ? static_cast<std::int64_t>(i) : static_cast<std::int64_t>(rng());
  }
  std::vector<std::vector<std::int64_t>> cols(width, std::vector<std::int64_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    // Every tuple of the pool once first, then repeats; column 0 tells the
    // tuple apart.
    const std::int64_t id = pool[r < groups ? r : rng() % groups];
    for (std::size_t c = 0; c < width; ++c) {
      const auto mixed = static_cast<std::uint64_t>(id) * (0x9e3779b97f4a7c15ULL + 2 * c);
      cols[c][r] = packable ? (c == 0 ? id : id * static_cast<std::int64_t>(2 * c + 1) % 1000)
                            : static_cast<std::int64_t>(mixed);
    }
  }
  return Columns(std::move(cols));
}

// The partition-order columns against the concatenation: the same groups in
// the same order with the same value bits, the key columns handed over
// exactly when the groups are at least half the rows (packed keys: each
// word's column becomes the last key column packed into it, decoded in
// place), on several thread counts.
TEST(PartitionOrderColumns, MatchTheConcatenationAndHandOverWhenTheyShould) {
  struct Case {
    std::size_t width, groups;
    bool packable, handed_over;
  };
  const std::size_t n = 60000;
  const std::vector<Case> cases = {
      {2, n, false, true},       // every row its own group: nothing moves
      {3, n * 7 / 10, false, true},
      {6, n * 7 / 10, false, true},
      {2, n / 10, false, false},  // few groups: copied
      {3, n * 7 / 10, true, true},   // one packed word: decoded, the last column in place
      {6, n * 7 / 10, true, true},   // two packed words, each its last column's
      {3, n / 10, true, false},      // packed, few groups: decoded into new columns
  };
  const auto values = random_f64(n, 5);
  for (const Case& tc : cases) {
    const Columns cols = keys_with_groups(n, tc.width, tc.groups, tc.packable, tc.groups + tc.width);
    const auto want = native::radix_groupby_dispatch<Agg::Sum, double>(
        cols.spans(), std::span<const double>(values));
    ASSERT_EQ(want.index(), 0u);
    const auto& w = std::get<0>(want);
    for (const int threads : {1, 3, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        auto run = native::radix_groupby_dispatch_deferred<Agg::Sum, double>(
            cols.spans(), std::span<const double>(values));
        ASSERT_EQ(run.index(), 0u);
        auto& groups = std::get<0>(run);
        EXPECT_EQ(groups.packing.has_value(), tc.packable);
        std::vector<const std::int64_t*> before;
        for (const auto& col : groups.keys) before.push_back(col.data());
        // The partitioned column that can become key column c: its own, or
        // for packed keys its word's when c is the word's last column.
        std::vector<const std::int64_t*> own(tc.width, nullptr);
        for (std::size_t c = 0; c < tc.width; ++c) {
          if (!groups.packing) {
            own[c] = before[c];
          } else {
            const std::uint32_t word = groups.packing->word_of_column(c);
            if (c + 1 == tc.width || groups.packing->word_of_column(c + 1) != word) {
              own[c] = before[word];
            }
          }
        }
        if (tc.packable && tc.width == 6) {
          EXPECT_EQ(groups.packing->words(), 2u);
        }
        const auto got = native::partition_order_columns(std::move(groups));
        const std::size_t g = w.values.size();
        ASSERT_EQ(got.keys.size(), tc.width);
        ASSERT_EQ(got.values.size(), g);
        for (std::size_t i = 0; i < g; ++i) {
          ASSERT_EQ(bits(got.values[i]), bits(w.values[i])) << i;
        }
        for (std::size_t c = 0; c < tc.width; ++c) {
          ASSERT_EQ(got.keys[c].size(), g);
          for (std::size_t i = 0; i < g; ++i) {
            ASSERT_EQ(got.keys[c][i], w.keys_flat[i * tc.width + c]) << i << " " << c;
          }
          const bool taken = std::find(before.begin(), before.end(), got.keys[c].data()) !=
                             before.end();
          EXPECT_EQ(taken, tc.handed_over && own[c] != nullptr)
              << tc.width << " columns, " << tc.groups << " groups, column " << c;
          if (taken) {
            EXPECT_EQ(got.keys[c].data(), own[c]) << c;
          }
        }
      });
    }
  }
}

}  // namespace
