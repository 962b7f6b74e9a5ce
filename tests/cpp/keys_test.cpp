/*
 * Checks how rows of column-major key data become 64-bit hashes and key objects, and that the
 * different routes to each agree. The hash tests build up from the multiply-and-fold step, through
 * fixed expected hashes for whole rows, to the pass that fills an array with one hash per row,
 * also run under several thread limits. The single-row hash serves as the reference for that pass.
 * Fixed-width keys take their column count from a template argument, while composite keys take
 * every column they are given, so comparisons between them first narrow the column list. The last
 * tests cover key equality, extraction, storage, use in hash maps and the aborts on bad widths or
 * row indexes.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "platform/hash_map.hpp"
#include "radix_groupby/keys.hpp"

namespace {

using native::CompositeKey;
using native::FixedKey;
using native::KeyColumn;
using native::RowHashSeeds;

// The expected hashes further down hold for these two values alone, and the rotation-free case of
// the row [12] depends on k1, so changing either seed means recomputing them.
constexpr RowHashSeeds TEST_SEEDS{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Columns stored column-major, with views onto them.
struct Columns {
  std::vector<std::vector<std::int64_t>> data;
  std::vector<KeyColumn> views;

  // The views are made from the member after the move, not from the parameter, so they refer to
  // columns this object owns. Adding or resizing columns later would leave them stale.
  explicit Columns(std::vector<std::vector<std::int64_t>> d) : data(std::move(d)) {
    for (const auto& c : data) {
      views.emplace_back(c);
    }
  }
  // Values are drawn from -range to range, both ends included, one column after another from a
  // single generator. The same arguments therefore give the same table on each run.
  static Columns random(std::size_t n_cols, std::size_t n_rows, std::int64_t range,
                        std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<std::int64_t> dist(-range, range);
    std::vector<std::vector<std::int64_t>> d(n_cols, std::vector<std::int64_t>(n_rows));
    for (auto& c : d) {
      for (auto& v : c) {
        v = dist(gen);
      }
    }
    return Columns(std::move(d));
  }
  native::KeyColumns cols() const { return views; }
};

TEST(FoldMultiply, Table) {
  struct Case {
    std::uint64_t a, b, expected;
  };
  // The expected values are the low and high halves of the 128-bit product XORed together. 2^32 *
  // 2^32 is 2^64, with high half 1 and low half 0, giving 1. ~0 * 2 has high half 1 and low half
  // 0xFFFFFFFFFFFFFFFE, giving ~0.
  const Case cases[] = {
      {1ULL << 32, 1ULL << 32, 1},
      {~0ULL, 2, ~0ULL},
      {0x123456789ULL, 0, 0},
      {~0ULL, 0, 0},
      {1, 0xdeadbeefcafef00dULL, 0xdeadbeefcafef00dULL},
      {1, ~0ULL, ~0ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native::fold_multiply(c.a, c.b), c.expected) << c.a << " * " << c.b;
    EXPECT_EQ(native::fold_multiply(c.b, c.a), c.expected) << "commuted " << c.a << " * " << c.b;
  }
}

// Golden row hashes for the seeds k0 = 0x0123456789abcdef,
// k1 = 0xfedcba9876543210, computed independently with arbitrary-precision
// integers. The row [12] ends in a state whose low 6 bits are zero, so its
// hash is the unrotated finish.
TEST(RowHash, GoldenValuesWithExplicitSeeds) {
  struct Case {
    std::vector<std::int64_t> row;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {{}, 0x228f48165bb22317ULL},
      {{0}, 0x63b66d3b099df075ULL},
      {{1}, 0xa0cf361594822f09ULL},
      {{-1}, 0x91f8b3c0327355d0ULL},
      {{I64_MIN}, 0x3adc904575ba0811ULL},
      {{12}, 0x80da785002e70776ULL},
      {{1, 2}, 0xcdd688f568b3eb60ULL},
      {{2, 1}, 0xa34c76d50ccc4b46ULL},
      {{1, 2, 3}, 0x34176dc0beb6e5bcULL},
      {{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4}, 0x6b6f5917106f2a8aULL},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::int64_t>> d;
    // Each value becomes a column of its own with a single row, so row 0 of the table is the
    // case's row. An empty case gives a table with no columns.
    for (std::int64_t v : c.row) {
      d.push_back({v});
    }
    Columns cols(d);
    EXPECT_EQ(native::compute_hash_composite(cols.cols(), 0, TEST_SEEDS), c.expected);
    EXPECT_EQ(native::row_hash_of_values(c.row, TEST_SEEDS), c.expected);
    // The width is a template argument and must be known at compile time, hence one case per row
    // length in the table. The empty row lands in the default and is checked by the two calls
    // above only. A new row length needs its own case here.
    switch (c.row.size()) {
      case 1: EXPECT_EQ(native::compute_hash_fixed<1>(cols.cols(), 0, TEST_SEEDS), c.expected); break;
      case 2: EXPECT_EQ(native::compute_hash_fixed<2>(cols.cols(), 0, TEST_SEEDS), c.expected); break;
      case 3: EXPECT_EQ(native::compute_hash_fixed<3>(cols.cols(), 0, TEST_SEEDS), c.expected); break;
      case 10: EXPECT_EQ(native::compute_hash_fixed<10>(cols.cols(), 0, TEST_SEEDS), c.expected); break;
      default: break;
    }
  }
  // The row [12]: final state has low 6 bits zero, hash = fold(s, k0).
  const std::uint64_t s = native::row_hash_mix(TEST_SEEDS.k1, 12);
  // Finishing rotates by the low 6 bits of the state, so the plain product on the next line is the
  // right expectation only if they are zero. The assertion stops the test before that comparison
  // if the row no longer has this property.
  ASSERT_EQ(s & 63, 0u);
  EXPECT_EQ(native::row_hash_finish(s, TEST_SEEDS.k0), native::fold_multiply(s, TEST_SEEDS.k0));
}

TEST(RowHash, ProcessSeedsAreStableAndUsed) {
  const auto& block = native::hash_seeds();
  const RowHashSeeds seeds = native::row_hash_seeds();
  EXPECT_EQ(seeds.k0, block[0]);
  EXPECT_EQ(seeds.k1, block[1]);
  // Rows 0 and 2 are both (42, 3) and row 1 is (-7, 3), so the first two must share a hash across
  // both key forms, with the seeds passed or left to the default.
  Columns cols({{42, -7, 42}, {3, 3, 3}});
  const std::uint64_t h0 = native::compute_hash_fixed<2>(cols.cols(), 0);
  EXPECT_EQ(h0, native::compute_hash_fixed<2>(cols.cols(), 0, seeds));
  EXPECT_EQ(h0, native::compute_hash_fixed<2>(cols.cols(), 2));
  EXPECT_EQ(h0, native::compute_hash_composite(cols.cols(), 2));
  EXPECT_NE(h0, native::compute_hash_fixed<2>(cols.cols(), 1));
}

// The composite form over k columns equals the fixed form of width k, and
// the fixed form of width k given all 10 columns reads only the first k.
template <std::size_t K>
void check_fixed_matches_composite(const Columns& all) {
  // The composite form hashes every column it receives, so it must be handed exactly K of them.
  // The fixed form is tried with both this list and the full one.
  const native::KeyColumns first_k = all.cols().first(K);
  const std::size_t n = all.data[0].size();
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t composite = native::compute_hash_composite(first_k, r, TEST_SEEDS);
    ASSERT_EQ(native::compute_hash_fixed<K>(first_k, r, TEST_SEEDS), composite) << K << " " << r;
    ASSERT_EQ(native::compute_hash_fixed<K>(all.cols(), r, TEST_SEEDS), composite) << K << " " << r;
    const FixedKey<K> fixed = native::extract_fixed_key<K>(all.cols(), r);
    const CompositeKey comp = native::extract_key(first_k, r);
    ASSERT_EQ(comp.values.size(), K);
    for (std::size_t c = 0; c < K; ++c) {
      ASSERT_EQ(fixed.values[c], comp.values[c]);
      ASSERT_EQ(fixed.values[c], all.data[c][r]);
    }
  }
  // The same through the row-hash pass.
  std::vector<std::uint64_t> fixed_pass(n), composite_pass(n);
  // The length of the output array sets how many rows are hashed. The fixed pass gets all the
  // columns and must stop at K by itself.
  native::compute_row_hashes<FixedKey<K>>(fixed_pass, all.cols(), TEST_SEEDS);
  native::compute_row_hashes<CompositeKey>(composite_pass, first_k, TEST_SEEDS);
  EXPECT_EQ(fixed_pass, composite_pass) << K;
}

// The index sequence starts at 0, so K + 1 turns 0..9 into widths 1..10. The comma fold runs the
// widths in ascending order.
template <std::size_t... K>
void check_all_widths(const Columns& all, std::index_sequence<K...>) {
  (check_fixed_matches_composite<K + 1>(all), ...);
}

TEST(RowHash, FixedEqualsCompositeForEveryWidth) {
  const Columns all = Columns::random(10, 300, 1000, 7);
  check_all_widths(all, std::make_index_sequence<10>{});
}

TEST(RowHash, ColumnOrderAndValuesMatter) {
  // Rows 0 and 1 are (1, 2) and (2, 1), the same values in swapped columns, so a hash that ignored
  // column order would make them equal.
  Columns ab({{1, 2}, {2, 1}});
  EXPECT_NE(native::compute_hash_fixed<2>(ab.cols(), 0), native::compute_hash_fixed<2>(ab.cols(), 1));
  Columns neg({{-1, 0}});
  EXPECT_NE(native::compute_hash_fixed<1>(neg.cols(), 0), native::compute_hash_fixed<1>(neg.cols(), 1));
  // -1 enters as its bit pattern 0xFFFFFFFFFFFFFFFF.
  EXPECT_EQ(native::compute_hash_fixed<1>(neg.cols(), 0, TEST_SEEDS),
            native::row_hash_finish(native::fold_multiply(TEST_SEEDS.k1 ^ ~0ULL,
                                                          native::ROW_HASH_MULTIPLIER),
                                    TEST_SEEDS.k0));
}

TEST(RowHashPass, ZeroColumnsGiveOneHashForEveryRow) {
  std::vector<std::uint64_t> hashes(5000, 0);
  native::compute_row_hashes<CompositeKey>(hashes, {}, TEST_SEEDS);
  // With no column to mix in, the state is still k1 when the hash is finished. It is folded with
  // k0 and rotated left by k1 & 63, which is 16 for this seed.
  const std::uint64_t expected =
      std::rotl(native::fold_multiply(TEST_SEEDS.k1, TEST_SEEDS.k0), int(TEST_SEEDS.k1 & 63));
  for (std::uint64_t h : hashes) {
    ASSERT_EQ(h, expected);
  }
}

TEST(RowHashPass, ZeroRowsReadAndCheckNothing) {
  std::vector<std::uint64_t> hashes;
  // Fewer columns than the width, but no row: no check fires.
  native::compute_row_hashes<FixedKey<3>>(hashes, {}, TEST_SEEDS);
  native::compute_row_hashes<CompositeKey>(hashes, {}, TEST_SEEDS);
  EXPECT_TRUE(hashes.empty());
}

TEST(RowHashPass, SameArrayOnOneTwoAndManyThreads) {
#ifdef NATIVE_SANITIZED
  const std::size_t n = 20000;
#else
  // This count is not a multiple of 2, 7 or 16, so the rows cannot be shared out evenly among
  // those numbers of threads.
  const std::size_t n = 300001;
#endif
  const Columns cols = Columns::random(3, n, 50, 11);
  std::vector<std::uint64_t> reference(n);
  for (std::size_t r = 0; r < n; ++r) {
    reference[r] = native::compute_hash_fixed<3>(cols.cols(), r);
  }
  for (int threads : {1, 2, 7, 16}) {
    tbb::task_arena arena(threads);
    // The passes run inside the arena so that its limit governs their parallel work. The reference
    // was computed one row at a time outside it.
    arena.execute([&] {
      // Starting from zeros makes a row the pass failed to write show up as a difference from its
      // reference hash.
      std::vector<std::uint64_t> fixed(n, 0), composite(n, 0);
      native::compute_row_hashes<FixedKey<3>>(fixed, cols.cols());
      native::compute_row_hashes<CompositeKey>(composite, cols.cols());
      EXPECT_EQ(fixed, reference) << threads;
      EXPECT_EQ(composite, reference) << threads;
    });
  }
}

TEST(RowHashPass, SingleRowAndEqualTuplesHashAlike) {
  Columns one({{9}, {8}});
  std::vector<std::uint64_t> h1(1);
  native::compute_row_hashes<FixedKey<2>>(h1, one.cols());
  EXPECT_EQ(h1[0], native::compute_hash_fixed<2>(one.cols(), 0));

  // The rows are (5, 1), (6, 1), (5, 1) and (5, 2). Row 1 differs from row 0 only in the first
  // column and row 3 only in the second, so each column is shown to count.
  Columns rep({{5, 6, 5, 5}, {1, 1, 1, 2}});
  std::vector<std::uint64_t> h(4);
  native::compute_row_hashes<FixedKey<2>>(h, rep.cols());
  EXPECT_EQ(h[0], h[2]);
  EXPECT_NE(h[0], h[1]);
  EXPECT_NE(h[0], h[3]);
}

TEST(Keys, EqualityIsPositionalAndExact) {
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((FixedKey<2>{{1, 2}}), (FixedKey<2>{{1, 2}}));
  EXPECT_NE((FixedKey<2>{{1, 2}}), (FixedKey<2>{{2, 1}}));
  EXPECT_NE((FixedKey<1>{{-1}}), (FixedKey<1>{{0}}));
  CompositeKey a, b, c;
  a.values = {1, 2};
  b.values = {1, 2};
  // A trailing zero still makes a different key, since the lengths differ.
  c.values = {1, 2, 0};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(CompositeKey{}, CompositeKey{});
}

TEST(Keys, ExtractReadsValuesUnchanged) {
  Columns cols({{I64_MIN, 0}, {-1, std::numeric_limits<std::int64_t>::max()}, {7, 8}});
  const FixedKey<2> k = native::extract_fixed_key<2>(cols.cols(), 0);
  EXPECT_EQ(k.values[0], I64_MIN);
  EXPECT_EQ(k.values[1], -1);
  // The same call with another key type selects the other extraction, so both results are checked
  // against row 1, which is (0, max, 8).
  const CompositeKey ck = native::make_key<CompositeKey>(cols.cols(), 1);
  EXPECT_EQ(std::vector<std::int64_t>(ck.values.begin(), ck.values.end()),
            (std::vector<std::int64_t>{0, std::numeric_limits<std::int64_t>::max(), 8}));
  EXPECT_EQ(native::make_key<FixedKey<3>>(cols.cols(), 1).values,
            (std::array<std::int64_t, 3>{0, std::numeric_limits<std::int64_t>::max(), 8}));
}

// Tells whether the values live inside the key object by testing if their address falls within the
// object's own bytes. A heap buffer lies outside that range.
bool stored_inline(const CompositeKey& key) {
  const auto* begin = reinterpret_cast<const char*>(&key);
  const auto* data = reinterpret_cast<const char*>(key.values.data());
  return data >= begin && data < begin + sizeof key;
}

TEST(Keys, CompositeKeyHeapUseByColumnCount) {
  const Columns ten = Columns::random(10, 1, 5, 1);
  const CompositeKey k10 = native::extract_key(ten.cols(), 0);
  EXPECT_EQ(k10.values.size(), 10u);
  EXPECT_TRUE(stored_inline(k10));

  const Columns eleven = Columns::random(11, 1, 5, 2);
  const CompositeKey k11 = native::extract_key(eleven.cols(), 0);
  EXPECT_EQ(k11.values.size(), 11u);
  // Capacity equal to the size shows that the buffer was allocated for exactly 11 values, with no
  // spare room from growth.
  EXPECT_EQ(k11.values.capacity(), 11u);
  EXPECT_FALSE(stored_inline(k11));

  // With no columns there is nothing to check the row index against, so 123 is accepted and the
  // key is empty.
  const CompositeKey empty = native::extract_key({}, 123);
  EXPECT_TRUE(empty.values.empty());
}

TEST(Keys, WorkAsSeededMapKeys) {
  // The five rows are (1, 2), (2, 1), (1, 2), (1, 3) and (2, 1): three distinct keys, seen 2, 2
  // and 1 times.
  Columns cols({{1, 2, 1, 1, 2}, {2, 1, 2, 3, 1}});
  auto fixed = native::platform::make_hash_map<FixedKey<2>, int>();
  auto composite = native::platform::make_hash_map<CompositeKey, int>();
  for (std::size_t r = 0; r < 5; ++r) {
    ++fixed[native::extract_fixed_key<2>(cols.cols(), r)];
    ++composite[native::extract_key(cols.cols(), r)];
  }
  EXPECT_EQ(fixed.size(), 3u);
  EXPECT_EQ((fixed[FixedKey<2>{{1, 2}}]), 2);
  EXPECT_EQ((fixed[FixedKey<2>{{2, 1}}]), 2);
  EXPECT_EQ(composite.size(), 3u);

  // No column at all: every row shares the empty key.
  auto none = native::platform::make_hash_map<CompositeKey, int>();
  for (std::size_t r = 0; r < 4; ++r) {
    ++none[native::extract_key({}, r)];
  }
  // This must stop the test on failure, because the next line dereferences the first entry.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none.begin()->second, 4);
}

using KeysDeathTest = ::testing::Test;

TEST(KeysDeathTest, BrokenInvariantsAbort) {
  // This style runs the test binary afresh for each death check instead of carrying on in a bare
  // fork, which is unreliable once the process has other threads, such as TBB workers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two columns of two rows make width 3 and row index 2 the first values past the limits.
  Columns cols({{1, 2}, {3, 4}});
  EXPECT_DEATH(native::extract_fixed_key<3>(cols.cols(), 0), "key width 3");
  EXPECT_DEATH(native::extract_fixed_key<2>(cols.cols(), 2), "row index 2 out of range");
  EXPECT_DEATH(native::extract_key(cols.cols(), 5), "row index 5 out of range");
  EXPECT_DEATH(native::compute_hash_fixed<3>(cols.cols(), 0), "key width 3");
  EXPECT_DEATH(native::compute_hash_composite(cols.cols(), 2), "row index 2");
  std::vector<std::uint64_t> too_long(3);
  EXPECT_DEATH(native::compute_row_hashes<FixedKey<2>>(too_long, cols.cols()), "row index 2");
  // Both the width and the array length are out of bounds here, and the expected message is the
  // one about the width.
  EXPECT_DEATH(native::compute_row_hashes<FixedKey<3>>(too_long, cols.cols()), "key width 3");
}

}  // namespace
