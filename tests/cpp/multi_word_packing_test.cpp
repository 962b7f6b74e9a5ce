// Key columns packed into several words: ranges that need more than one
// word but fewer words than columns travel through the scatter as that many
// packed words per row, the kernels group by a key of that many words and
// the concatenation unpacks them. The packing rule on both sides of its
// bounds, and exactly the groups, group order, values and first rows of the
// unpacked form, in the dispatcher and in the stages.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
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
using native::KeyPacking;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t B32 = std::int64_t{1} << 32;

struct WordsCase {
  const char* name;
  std::vector<std::int64_t> min;
  std::vector<std::int64_t> max;
  bool packs;
  std::vector<std::uint32_t> word_of;
  std::vector<std::uint32_t> shift;
};

TEST(KeyPackingWords, PacksIntoFewerWordsThanColumns) {
  const WordsCase cases[] = {
      {"fits one word: the one-word packing's", {0, 0}, {99, 99}, false, {}, {}},
      {"two columns in two words", {0, 0}, {B32, B32 - 1}, false, {}, {}},
      {"32 + 32 | 33", {0, 0, 0}, {B32 - 1, B32 - 1, B32}, true, {0, 0, 1}, {0, 32, 0}},
      {"33 | 32 + 32", {0, 0, 0}, {B32, B32 - 1, B32 - 1}, true, {0, 1, 1}, {0, 0, 32}},
      {"three full ranges", {I64_MIN, I64_MIN, I64_MIN}, {I64_MAX, I64_MAX, I64_MAX}, false, {},
       {}},
      {"constant, full, full", {7, I64_MIN, I64_MIN}, {7, I64_MAX, I64_MAX}, true, {0, 0, 1},
       {0, 0, 0}},
      {"six of 24 and 20 bits",
       {0, 0, 0, 0, 0, 0},
       {(1 << 24) - 1, (1 << 20) - 1, (1 << 20) - 1, (1 << 20) - 1, (1 << 20) - 1, (1 << 20) - 1},
       true,
       {0, 0, 0, 1, 1, 1},
       {0, 24, 44, 0, 20, 40}},
      {"empty range", {0, 0, 5}, {B32, B32, 4}, false, {}, {}},
      {"one column", {0}, {5}, false, {}, {}},
  };
  for (const WordsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<KeyPacking> p = native::key_packing_words(c.min, c.max);
    ASSERT_EQ(p.has_value(), c.packs);
    if (!p) {
      continue;
    }
    EXPECT_EQ(p->word_of, c.word_of);
    EXPECT_EQ(p->shift, c.shift);
    // Both ends of every column come back from their words.
    std::vector<std::uint64_t> lo(p->words(), 0);
    std::vector<std::uint64_t> hi(p->words(), 0);
    for (std::size_t k = 0; k < c.min.size(); ++k) {
      if (p->bits[k] > 0) {
        hi[p->word_of[k]] |=
            (static_cast<std::uint64_t>(c.max[k]) - static_cast<std::uint64_t>(c.min[k]))
            << p->shift[k];
      }
    }
    std::vector<std::int64_t> out(c.min.size());
    p->unpack_words(lo.data(), out.data());
    EXPECT_EQ(out, c.min);
    p->unpack_words(hi.data(), out.data());
    EXPECT_EQ(out, c.max);
  }
}

// Columns with values in [lo[c], hi[c]], both ends present, a few hundred
// distinct values each so that tuples repeat.
Columns spread_columns(std::size_t n, const std::vector<std::int64_t>& lo,
                       const std::vector<std::int64_t>& hi, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::int64_t>> cols(lo.size(), std::vector<std::int64_t>(n));
  for (std::size_t c = 0; c < lo.size(); ++c) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi[c]) - static_cast<std::uint64_t>(lo[c]);
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t pick = rng() % 300;
      const std::uint64_t off =
          pick == 0 ? 0 : pick == 1 ? span : span / 300 * pick;
      cols[c][r] = static_cast<std::int64_t>(static_cast<std::uint64_t>(lo[c]) + off);
    }
  }
  return Columns(std::move(cols));
}

template <class Key, Agg A, class V>
void expect_words_equal_plain(const Columns& cols, const std::vector<V>& values,
                              std::size_t words) {
  using State = native::StateFor<A, V>;
  using Out = typename State::Out;
  const std::span<const V> vals(values);
  auto run = [&](bool allow_packing) {
    const auto rows = native::partition_columns<Key, V>(
        cols.spans(), vals, native::state_reads_value<State>, true, allow_packing);
    const auto keys = rows.key_views();
    EXPECT_EQ(keys.size(), allow_packing ? words : cols.cols.size());
    const native::PartitionContext<V> ctx{rows.offsets, keys, rows.values};
    auto parts = native::run_partitions_of<Key, State, V>(ctx, rows.packing);
    return native::concat_partition_groups<Key, Out, std::uint64_t>(
        std::move(parts), rows.offsets, keys, rows.row_ids, cols.cols.size(),
        rows.packing ? &*rows.packing : nullptr);
  };
  const auto packed = run(true);
  const auto plain = run(false);
  ASSERT_EQ(packed.result.keys_flat, plain.result.keys_flat) << agg_name(A);
  ASSERT_EQ(packed.result.values.size(), plain.result.values.size());
  for (std::size_t g = 0; g < plain.result.values.size(); ++g) {
    ASSERT_EQ(bits(packed.result.values[g]), bits(plain.result.values[g])) << agg_name(A) << g;
  }
  ASSERT_EQ(packed.first_seen_rows, plain.first_seen_rows);
  EXPECT_EQ(groups_of(packed.result, cols.cols.size()), (reference<A, V>(cols, vals)));
}

TEST(KeyPackingWords, PackedWordsGiveTheGroupsOrderAndValuesOfPlainKeys) {
  const std::size_t n = 30000;
  // 40 + 24 | 40 bits: two words for three columns.
  const Columns three = spread_columns(n, {0, -5, I64_MIN}, {(std::int64_t{1} << 40) - 1, 1 << 23, I64_MIN + (std::int64_t{1} << 40)}, 1);
  // Six columns of 30 bits: three words.
  const Columns six = spread_columns(n, std::vector<std::int64_t>(6, -7),
                                     std::vector<std::int64_t>(6, (1 << 30) - 8), 2);
  // Eleven columns of 12 bits: three words (5 + 5 + 1 columns).
  const Columns eleven = spread_columns(n, std::vector<std::int64_t>(11, 0),
                                        std::vector<std::int64_t>(11, 4095), 3);
  const auto f64 = random_f64(n, 4);
  const auto i64 = random_i64(n, 5);
  expect_words_equal_plain<FixedKey<3>, Agg::Sum>(three, f64, 2);
  expect_words_equal_plain<FixedKey<3>, Agg::Median>(three, i64, 2);
  expect_words_equal_plain<FixedKey<6>, Agg::Var>(six, f64, 3);
  expect_words_equal_plain<FixedKey<6>, Agg::Min>(six, f64, 3);
  expect_words_equal_plain<FixedKey<6>, Agg::Count>(six, i64, 3);
  expect_words_equal_plain<CompositeKey, Agg::Prod>(eleven, i64, 3);
  expect_words_equal_plain<CompositeKey, Agg::Mean>(eleven, f64, 3);
}

TEST(KeyPackingWords, DispatcherResultsOnBothSidesOfTheWordBound) {
  // Three columns of 32, 32 and 33 bits fit in two words; of 64 bits each
  // they need three and stay plain. Both match the reference in every form.
  const std::size_t n = 20000;
  for (const std::int64_t top : {B32, I64_MAX}) {
    const std::int64_t bottom = top == B32 ? 0 : I64_MIN;
    const Columns cols =
        spread_columns(n, {bottom, bottom, bottom}, {top == B32 ? B32 - 1 : top, top == B32 ? B32 - 1 : top, top}, 6);
    const auto f64 = random_f64(n, 7);
    const auto i64 = random_i64(n, 8);
    EXPECT_EQ((run_groups<Agg::Sum, double>(cols, f64)),
              (reference<Agg::Sum, double>(cols, std::span<const double>(f64))));
    EXPECT_EQ((run_groups<Agg::Max, std::int64_t>(cols, i64)),
              (reference<Agg::Max, std::int64_t>(cols, std::span<const std::int64_t>(i64))));
    auto seen = native::radix_groupby_dispatch_firstseen_u32<Agg::Std, double>(
        cols.spans(), std::span<const double>(f64));
    ASSERT_EQ(seen.index(), 0u);
    EXPECT_EQ(groups_of(std::get<0>(seen), 3),
              (reference<Agg::Std, double>(cols, std::span<const double>(f64))));
  }
}

}  // namespace
