// Packed keys: key columns whose value ranges fit in one 64-bit word
// together travel through the scatter as one packed word per row, the
// kernels group by that word and the concatenation unpacks it; ranges that
// need more than one word but fewer words than columns travel as that many
// words. These tests check the packing rules, the round trip through the
// scatter, the dispatcher on both sides of each bound, the deferred groups
// and the order code; multi_packed_keys_test.cpp and
// multi_packed_words_test.cpp check that the packed forms give exactly the
// groups, the group order and the values of the unpacked form.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "multi_test_util.hpp"
#include "packing_test_util.hpp"
#include "radix_groupby/concat_impl.hpp"
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"
#include "radix_groupby/order.hpp"

namespace {

using namespace multi_test;
using namespace packing_test;
using native::CompositeKey;
using native::FixedKey;
using native::KeyPacking;
using native::NoRowIds;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

struct PackingCase {
  const char* name;
  std::vector<std::int64_t> min;
  std::vector<std::int64_t> max;
  bool packs;
  std::vector<std::uint32_t> shift;
  std::vector<std::uint32_t> bits;
};

TEST(KeyPacking, PacksWhenTheRangesNeedAtMost64Bits) {
  const PackingCase cases[] = {
      {"one column", {0}, {5}, false, {}, {}},
      {"two small", {0, 0}, {99, 99}, true, {0, 7}, {7, 7}},
      {"negative", {-1000, -3}, {-1, 4}, true, {0, 10}, {10, 3}},
      {"constant then full range", {-5, I64_MIN}, {-5, I64_MAX}, true, {0, 0}, {0, 64}},
      {"full range then constant", {I64_MIN, 3}, {I64_MAX, 3}, true, {0, 64}, {64, 0}},
      {"exactly 64 bits", {0, -(std::int64_t{1} << 31)}, {0xFFFFFFFFLL, (std::int64_t{1} << 31) - 1},
       true, {0, 32}, {32, 32}},
      {"65 bits", {0, 0}, {0x100000000LL, 0xFFFFFFFFLL}, false, {}, {}},
      {"two full ranges", {I64_MIN, I64_MIN}, {I64_MAX, I64_MAX}, false, {}, {}},
      {"eleven flags",
       std::vector<std::int64_t>(11, 0),
       std::vector<std::int64_t>(11, 1),
       true,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       std::vector<std::uint32_t>(11, 1)},
      {"empty range", {0, 5}, {1, 4}, false, {}, {}},
  };
  for (const PackingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<KeyPacking> p = native::key_packing(c.min, c.max);
    ASSERT_EQ(p.has_value(), c.packs);
    if (!p) {
      continue;
    }
    EXPECT_EQ(p->min, c.min);
    EXPECT_EQ(p->shift, c.shift);
    EXPECT_EQ(p->bits, c.bits);
    // The extremes of every column come back from their packed words.
    std::vector<std::int64_t> out(c.min.size());
    std::uint64_t all_max = 0;
    for (std::size_t k = 0; k < c.min.size(); ++k) {
      if (c.bits[k] > 0) {
        all_max |= (static_cast<std::uint64_t>(c.max[k]) - static_cast<std::uint64_t>(c.min[k]))
                   << c.shift[k];
      }
    }
    p->unpack(0, out.data());
    EXPECT_EQ(out, c.min);
    p->unpack(all_max, out.data());
    EXPECT_EQ(out, c.max);
  }
}

template <class Key>
void expect_packed_scatter_round_trip(const Columns& cols) {
  const std::size_t n = cols.cols[0].size();
  const native::PartitionPlan plan = native::plan_partitions_by_hash<Key>(cols.spans(), n, true);
  const auto packing = native::key_packing(plan.key_min, plan.key_max);
  ASSERT_TRUE(packing.has_value());
  native::UninitVector<std::int64_t> words(n);
  native::UninitVector<std::uint64_t> rows(n);
  const native::PackedKeyCopy copy{&*packing, cols.spans(), words.data()};
  native::scatter_columns_by_plan(plan, {}, rows.data(), &copy);
  // The row ids are the layout's; every packed word unpacks to its row's tuple.
  const native::PartitionLayout layout = native::partition_rows_by_hash<Key>(cols.spans(), n);
  ASSERT_EQ(std::vector<std::uint64_t>(rows.begin(), rows.end()),
            std::vector<std::uint64_t>(layout.row_ids.begin(), layout.row_ids.end()));
  std::vector<std::int64_t> tuple(cols.cols.size());
  for (std::size_t i = 0; i < n; ++i) {
    packing->unpack(static_cast<std::uint64_t>(words[i]), tuple.data());
    for (std::size_t c = 0; c < cols.cols.size(); ++c) {
      ASSERT_EQ(tuple[c], cols.cols[c][rows[i]]) << "position " << i << " column " << c;
    }
  }
}

TEST(KeyPacking, ScatterWritesEveryRowsPackedKey) {
  // 200000 rows on one thread take the line-staged writes; 3000 rows the
  // direct ones; a many-thread arena cuts the rows into more chunks.
  for (int threads : {1, 2, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (std::size_t n : {3000u, 200000u}) {
        SCOPED_TRACE(::testing::Message() << n << " rows, " << threads << " threads");
        expect_packed_scatter_round_trip<FixedKey<2>>(
            ranged_columns(n, {-7, I64_MIN}, {-7, I64_MAX}, n + 1));
        expect_packed_scatter_round_trip<FixedKey<3>>(
            ranged_columns(n, {-1000, 0, 5}, {1000, 0xFFFFFFFFLL, 5 + (1 << 20)}, n + 2));
        expect_packed_scatter_round_trip<CompositeKey>(ranged_columns(
            n, std::vector<std::int64_t>(11, -1), std::vector<std::int64_t>(11, 2), n + 3));
      }
    });
  }
}

TEST(KeyPacking, DispatcherResultsOnBothSidesOfThe64BitBound) {
  // 32 + 32 bits pack, 33 + 32 do not; both match the reference.
  const std::size_t n = 20000;
  for (std::int64_t top : {std::int64_t{0xFFFFFFFF}, std::int64_t{0x100000000}}) {
    const Columns cols = ranged_columns(n, {0, -(std::int64_t{1} << 31)},
                                        {top, (std::int64_t{1} << 31) - 1}, top & 0xff);
    const auto f64 = random_f64(n, 3);
    EXPECT_EQ((run_groups<Agg::Sum, double>(cols, f64)),
              (reference<Agg::Sum, double>(cols, std::span<const double>(f64))));
    EXPECT_EQ((run_groups<Agg::Var, double>(cols, f64)),
              (reference<Agg::Var, double>(cols, std::span<const double>(f64))));
  }
}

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

TEST(KeyPackingWords, DispatcherResultsOnBothSidesOfTheWordBound) {
  // Three columns of 32, 32 and 33 bits fit in two words; of 64 bits each
  // they need three and stay plain. Both match the reference in every form.
  const std::size_t n = 20000;
  for (const std::int64_t top : {B32, I64_MAX}) {
    const std::int64_t bottom = top == B32 ? 0 : I64_MIN;
    const std::int64_t low_top = top == B32 ? B32 - 1 : top;
    const Columns cols =
        spread_columns(n, {bottom, bottom, bottom}, {low_top, low_top, top}, 6);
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

namespace {

// The groups of a call handed over before the concatenation: collected,
// they are the dispatcher's result; written column by column, they are the
// same groups in the same order. (Within one process the order is the same
// from call to call: partitions follow the row hash, and groups within a
// partition their first rows.)
template <Agg A, class V>
void expect_deferred_groups_match(const Columns& cols, const std::vector<V>& values) {
  using R = native::ResultType<A, V>;
  const std::span<const V> vals(values);
  auto whole = native::radix_groupby_dispatch<A, V>(cols.spans(), vals);
  ASSERT_EQ(whole.index(), 0u);
  const auto& want = std::get<0>(whole);
  auto collected = native::radix_groupby_dispatch_deferred<A, V>(cols.spans(), vals);
  ASSERT_EQ(collected.index(), 0u);
  ASSERT_EQ(std::get<0>(collected).n_groups(), want.values.size());
  const auto again = native::collect_partitioned_groups(std::move(std::get<0>(collected)));
  EXPECT_EQ(again.keys_flat, want.keys_flat);
  EXPECT_EQ(again.n_keys, want.n_keys);
  ASSERT_EQ(again.values.size(), want.values.size());

  auto deferred = native::radix_groupby_dispatch_deferred<A, V>(cols.spans(), vals);
  ASSERT_EQ(deferred.index(), 0u);
  const std::size_t g = want.values.size();
  const std::size_t k = cols.cols.size();
  std::vector<std::vector<std::int64_t>> key_out(k, std::vector<std::int64_t>(g, -1));
  std::vector<std::int64_t*> key_ptrs;
  for (auto& c : key_out) {
    key_ptrs.push_back(c.data());
  }
  std::vector<R> values_out(g);
  native::write_partitioned_groups(std::move(std::get<0>(deferred)), key_ptrs, values_out.data());
  for (std::size_t i = 0; i < g; ++i) {
    ASSERT_EQ(bits(values_out[i]), bits(want.values[i])) << i;
    ASSERT_EQ(bits(again.values[i]), bits(want.values[i])) << i;
    for (std::size_t c = 0; c < k; ++c) {
      ASSERT_EQ(key_out[c][i], want.keys_flat[i * k + c]) << i << " " << c;
    }
  }
}

TEST(DeferredGroups, WrittenColumnsAreTheCollectedResult) {
  const std::size_t n = 40000;
  const auto f64 = random_f64(n, 21);
  const auto i64 = random_i64(n, 22);
  // Packed keys, plain keys (the extremes of i64 in every column), one
  // column, and the variable-length arm.
  const Columns packed = ranged_columns(n, {0, -20, 3}, {3000, 20, 3}, 23);
  const Columns plain = random_columns(n, 3, 40, 24);
  const Columns one = random_columns(n, 1, 30000, 25);
  const Columns wide = random_columns(n, 12, 3, 26);
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      expect_deferred_groups_match<Agg::Sum, double>(packed, f64);
      expect_deferred_groups_match<Agg::Count, std::int64_t>(packed, i64);
      expect_deferred_groups_match<Agg::Median, double>(plain, f64);
      expect_deferred_groups_match<Agg::Min, std::int64_t>(plain, i64);
      expect_deferred_groups_match<Agg::Mean, std::int64_t>(one, i64);
      expect_deferred_groups_match<Agg::Std, double>(wide, f64);
    });
  }
  // Zero rows: no group; var answers at once, sum runs the whole pipeline.
  const Columns none({{}, {}});
  auto zero_var = native::radix_groupby_dispatch_deferred<Agg::Var, double>(none.spans(), {});
  ASSERT_EQ(zero_var.index(), 0u);
  EXPECT_EQ(std::get<0>(zero_var).n_groups(), 0u);
  const auto empty = native::collect_partitioned_groups(std::move(std::get<0>(zero_var)));
  EXPECT_TRUE(empty.values.empty() && empty.keys_flat.empty());
  EXPECT_EQ(empty.n_keys, 2u);
  auto zero_sum = native::radix_groupby_dispatch_deferred<Agg::Sum, double>(none.spans(), {});
  ASSERT_EQ(zero_sum.index(), 0u);
  ASSERT_EQ(std::get<0>(zero_sum).n_groups(), 0u);
  std::int64_t* no_keys[2] = {nullptr, nullptr};
  native::write_partitioned_groups(std::move(std::get<0>(zero_sum)),
                                   std::span<std::int64_t* const>(no_keys),
                                   static_cast<double*>(nullptr));
  // The length check comes first, as in the dispatcher.
  const Columns short_second({{1, 2, 3}, {1, 2}});
  const std::vector<double> three = {1.0, 2.0, 3.0};
  auto mismatch =
      native::radix_groupby_dispatch_deferred<Agg::Sum, double>(short_second.spans(), three);
  ASSERT_EQ(mismatch.index(), 1u);
  EXPECT_EQ(std::get<1>(mismatch), "Key column 1 has length 2, expected 3");
}

}  // namespace

namespace {

// The result sorted by key tuple the general way: collected in partition
// order, then sorted row by row.
template <class Out>
std::pair<std::vector<std::int64_t>, std::vector<std::uint64_t>> sorted_the_general_way(
    native::PartitionedGroups<Out>&& groups) {
  native::MultiGroupByResult<Out> r = native::collect_partitioned_groups(std::move(groups));
  native::sort_groupby_result(r);
  std::vector<std::uint64_t> value_bits;
  for (Out v : r.values) {
    value_bits.push_back(bits(v));
  }
  return {std::vector<std::int64_t>(r.keys_flat.begin(), r.keys_flat.end()), value_bits};
}

}  // namespace

TEST(KeyOrderCode, SortsGroupsAsTheirKeyTuples) {
  // One column of any range (the i64 extremes included) and columns packed
  // into one word, with negative minimums and a constant column: sorting
  // by order code gives the key-tuple order, keys and values of the
  // general sort, as a result and written into columns.
  std::mt19937_64 rng(12);
  const std::size_t n = 60000;
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  std::vector<std::vector<std::vector<std::int64_t>>> inputs;
  {
    std::vector<std::int64_t> one(n);
    for (auto& x : one) {
      const std::uint64_t pick = rng() % 8;
      x = pick == 0 ? lo : pick == 1 ? hi : static_cast<std::int64_t>(rng() % 50000) - 25000;
    }
    inputs.push_back({one});
  }
  {
    std::vector<std::vector<std::int64_t>> packed(4, std::vector<std::int64_t>(n));
    for (std::size_t r = 0; r < n; ++r) {
      packed[0][r] = static_cast<std::int64_t>(rng() % 300) - 150;
      packed[1][r] = -7;  // constant: no bits
      packed[2][r] = static_cast<std::int64_t>(rng() % 90) - 1000;
      packed[3][r] = static_cast<std::int64_t>(rng() % 3);
    }
    inputs.push_back(packed);
  }
  for (const auto& input : inputs) {
    const Columns cols(input);
    const auto values = random_f64(n, 3);
    auto run = [&] {
      auto r = native::radix_groupby_dispatch_deferred<Agg::Sum, double>(
          cols.spans(), std::span<const double>(values));
      return std::get<0>(std::move(r));
    };
    auto groups = run();
    ASSERT_EQ(groups.packing.has_value(), input.size() > 1);
    const auto code = native::key_order_code(groups.n_keys, groups.packing ? &*groups.packing : nullptr);
    ASSERT_TRUE(code.has_value());
    const auto want = sorted_the_general_way(run());
    auto sorted = native::sort_partitioned_groups(std::move(groups), *code);
    ASSERT_EQ(sorted.n_groups() * input.size(), want.first.size());

    std::vector<std::vector<std::int64_t>> key_out(input.size(),
                                                   std::vector<std::int64_t>(sorted.n_groups()));
    std::vector<std::int64_t*> key_ptrs;
    for (auto& k : key_out) {
      key_ptrs.push_back(k.data());
    }
    std::vector<double> values_out(sorted.n_groups());
    native::write_sorted_groups(sorted, key_ptrs, values_out.data());
    for (std::size_t g = 0; g < sorted.n_groups(); ++g) {
      for (std::size_t c = 0; c < input.size(); ++c) {
        ASSERT_EQ(key_out[c][g], want.first[g * input.size() + c]) << g;
      }
      ASSERT_EQ(bits(values_out[g]), want.second[g]) << g;
    }
    const auto result = native::sorted_result(std::move(sorted));
    EXPECT_FALSE(result.order.has_value());
    EXPECT_EQ(std::vector<std::int64_t>(result.keys_flat.begin(), result.keys_flat.end()),
              want.first);
  }
  // Wide keys of several columns that do not pack have no order code.
  EXPECT_FALSE(native::key_order_code(2, nullptr).has_value());
}
