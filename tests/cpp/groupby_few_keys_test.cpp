// The few-key folds (states in arrays indexed by slot) against the
// references: the chunk tree model for the deterministic engine's states,
// a sequential pass for the exact aggregations; with dense and shared slot
// numberings, on several thread counts, and their refusal of keys the
// sample did not foresee, after which the engines still give the right
// values through their maps.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "groupby/api.hpp"
#include "groupby/buckets.hpp"
#include "groupby/chunks.hpp"
#include "groupby/few_keys.hpp"
#include "groupby/few_keys_grouped.hpp"
#include "radix_groupby/keys.hpp"
#include "few_keys_test_rows.hpp"
#include "groupby_reference.hpp"

namespace gb = native::groupby;
using groupby_test::same_bits;
using groupby_test::show;

namespace {

using few_keys_test::I64_MAX;
using few_keys_test::I64_MIN;
using few_keys_test::make_rows;
using few_keys_test::range_pool;
using few_keys_test::Rows;
using few_keys_test::spread_pool;
using few_keys_test::unsampled_row;

template <class T, class RowId>
void expect_matches(const gb::FirstSeenResult<T, RowId>& got, const groupby_test::Expected<T>& want,
                    const std::string& label) {
  ASSERT_EQ(got.result.keys.size(), want.groups.size()) << label;
  ASSERT_EQ(got.result.values.size(), want.groups.size()) << label;
  if constexpr (gb::tracks_first_row<RowId>) {
    ASSERT_EQ(got.first_rows.size(), want.groups.size()) << label;
  }
  for (std::size_t i = 0; i < got.result.keys.size(); ++i) {
    const auto it = want.groups.find(got.result.keys[i]);
    ASSERT_NE(it, want.groups.end()) << label << " unexpected key " << got.result.keys[i];
    ASSERT_TRUE(same_bits(got.result.values[i], it->second.first))
        << label << " key " << got.result.keys[i] << ": got " << show(got.result.values[i])
        << ", want " << show(it->second.first);
    if constexpr (gb::tracks_first_row<RowId>) {
      ASSERT_EQ(static_cast<std::uint64_t>(got.first_rows[i]), it->second.second) << label;
    }
  }
}

template <class State, class V, class RowId>
void check_chunk_tree(const Rows& d, std::span<const V> values, std::size_t chunk_rows,
                      const std::string& label) {
  const std::span<const std::int64_t> keys(d.keys);
  const auto chunks = gb::build_chunk_ranges(keys.size(), chunk_rows);
  auto got = gb::run_few_keys_chunk_tree<State, V, RowId>(keys, values, chunks,
                                                          gb::sample_keys(keys));
  ASSERT_TRUE(got.has_value()) << label;
  expect_matches(*got, groupby_test::chunk_tree_model<State, V>(keys, values, chunk_rows), label);
}

template <class State, class V, class RowId>
void check_exact(const Rows& d, std::span<const V> values, const std::string& label) {
  const std::span<const std::int64_t> keys(d.keys);
  auto got = gb::run_few_keys_exact<State, V, RowId>(keys, values, gb::sample_keys(keys));
  ASSERT_TRUE(got.has_value()) << label;
  expect_matches(*got, groupby_test::sequential_reference<State, V>(keys, values), label);
}

template <class RowId>
void check_all_states(const Rows& d, std::size_t chunk_rows, const std::string& label) {
  const std::span<const double> f(d.f64);
  const std::span<const std::int64_t> i(d.i64);
  check_chunk_tree<native::SumAggF64, double, RowId>(d, f, chunk_rows, label + " sum f64");
  check_chunk_tree<native::MeanAggF64, double, RowId>(d, f, chunk_rows, label + " mean f64");
  check_chunk_tree<native::VarAggF64, double, RowId>(d, f, chunk_rows, label + " var f64");
  check_chunk_tree<native::StdAggF64, std::int64_t, RowId>(d, i, chunk_rows, label + " std i64");
  check_exact<native::MinAggF64, double, RowId>(d, f, label + " min f64");
  check_exact<native::MaxAggF64, double, RowId>(d, f, label + " max f64");
  check_exact<native::CountAggF64, double, RowId>(d, f, label + " count f64");
  check_exact<native::SumAggI64, std::int64_t, RowId>(d, i, label + " sum i64");
  check_exact<native::MeanAggI64, std::int64_t, RowId>(d, i, label + " mean i64");
  check_exact<native::ProdAggI64, std::int64_t, RowId>(d, i, label + " prod i64");
  check_exact<native::MinAggI64, std::int64_t, RowId>(d, i, label + " min i64");
  check_exact<native::MaxAggI64, std::int64_t, RowId>(d, i, label + " max i64");
  check_exact<native::CountAggI64, std::int64_t, RowId>(d, i, label + " count i64");
}

}  // namespace

// Small key ranges (dense slots) anywhere in the i64 range, and few keys
// spread over it (shared slots); 15 chunks, so that the tasks' blocks of
// chunks, a block cut short by the end included, differ by thread count.
// A late key, in a few of the last rows only, comes after every other slot
// has its first row: one inside the sampled range that the sample missed,
// and one new to the shared table (numbered by the fold itself).
TEST(FewKeys, FoldsMatchTheReferencesOnEveryThreadCount) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> pool;
    std::optional<std::int64_t> late = std::nullopt;
  };
  std::vector<std::int64_t> gap = range_pool(1, 100);
  gap.erase(gap.begin() + 49);  // the key 50
  const std::vector<Case> cases = {
      {"keys 1..100", range_pool(1, 100)},
      {"one key", range_pool(-7, 1)},
      {"lowest keys", range_pool(I64_MIN, 300)},
      {"highest keys", range_pool(I64_MAX - 299, 300)},
      {"sparse small range", {5, 200, 900}},
      {"sparse range", {5, 900, 40000}},
      {"100 spread keys", spread_pool(100, 3)},
      {"600 spread keys", spread_pool(600, 4)},
      {"keys 1..100, 50 late", gap, 50},
      {"100 spread keys, one late", spread_pool(100, 5), 0x5eed5eed5eedLL},
  };
  // The exact folds of 600 keys take the sparse forms of their states (the
  // i64 extremes as selects), those of 100 keys the plain ones.
  EXPECT_TRUE(gb::few_keys::sparse_slot_rows(60000, 600));
  EXPECT_FALSE(gb::few_keys::sparse_slot_rows(60000, 100));
  std::uint64_t seed = 11;
  for (const Case& c : cases) {
    Rows d = make_rows(60000, c.pool, seed++);
    if (c.late) {
      for (const std::size_t r : {59990u, 59995u, 59999u}) {
        d.keys[r] = *c.late;
      }
    }
    for (int threads : {1, 2, 5, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const std::string label = c.name + " T=" + std::to_string(threads);
        check_all_states<gb::NoRowId>(d, 4000, label + " plain");
        check_all_states<std::uint32_t>(d, 4000, label + " u32");
        check_all_states<std::uint64_t>(d, 4000, label + " u64");
      });
    }
  }
}

// var and std fold the chunks of a block two at a time over dense slots,
// one packed step for a row of each. Blocks of pairs (one and two threads),
// an even chunk count whose last, shorter chunk has a partner and an odd
// one whose last is alone; first rows where the first chunk of a pair
// meets its last key only after a few hundred rows (the rows before pairs
// start), and where a key first occurs in the second chunk of a pair
// (which then folds alone after the first); a key outside the sampled range
// deep in the second chunk of a pair, which ends the pairing and sends the
// fold to a wider range. NaN, infinities and signed zeros come in either
// chunk of a pair; the i64 values take the step without the NaN test.
TEST(FewKeys, ChunksFoldedInPairsMatchTheChunkTree) {
  constexpr std::size_t CHUNK = 3000;
  // The sample of 40000 rows reads the first 409 and every 24th after them.
  const auto unsampled = [](std::size_t r) { return unsampled_row(r, 24); };
  struct Case {
    std::string name;
    Rows rows;
  };
  std::vector<Case> cases;
  for (const std::size_t n : {13 * CHUNK + 1500, 12 * CHUNK + 1000}) {
    Rows d = make_rows(n, range_pool(1, 100), 70 + n);
    for (std::size_t r = 0; r < CHUNK; ++r) {
      if (d.keys[r] == 100 && r < 1500) {
        d.keys[r] = 99;  // key 100 first in row 1500
      }
      if (d.keys[r] == 50) {
        d.keys[r] = 51;  // key 50 first in the second chunk
      }
    }
    d.keys[1500] = 100;
    cases.push_back({std::to_string(n) + " rows", std::move(d)});
  }
  Rows refused = make_rows(40000, range_pool(1, 100), 77);
  refused.keys[unsampled(3 * CHUNK + 2500)] = 130;
  cases.push_back({"refused key", std::move(refused)});
  // Finite values but for a few NaN lines: most lines of both chunks pair
  // from their registers (an infinity would leave every later state NaN,
  // whatever rows it took), the NaN lines go row by row.
  Rows clean = make_rows(40000, range_pool(1, 100), 78);
  for (std::size_t r = 0; r < clean.f64.size(); ++r) {
    const bool nan_line = r % 4096 >= 2048 && r % 4096 < 2056;
    if (nan_line) {
      clean.f64[r] = std::numeric_limits<double>::quiet_NaN();
    } else if (!std::isfinite(clean.f64[r])) {
      clean.f64[r] = 0.25 + static_cast<double>(r % 7);
    }
  }
  cases.push_back({"finite values, a few NaN lines", std::move(clean)});
  // Keys of the range that occur late or nowhere leave slots unmarked, so
  // a chunk may not pair where its rows would come to them before the
  // rows of the chunk before: 55 first late in the first chunk, 77 first
  // in the second, 33 nowhere.
  Rows gaps = make_rows(13 * CHUNK + 700, range_pool(1, 100), 79);
  for (std::size_t r = 0; r < gaps.keys.size(); ++r) {
    std::int64_t& key = gaps.keys[r];
    // Neither 55 nor 77 in the first rows of the second chunk: a fold that
    // paired before every slot is marked would then meet the first 55 of
    // the first chunk within its pairs.
    const bool early_second = r >= CHUNK && r < CHUNK + 400;
    if (key == 33 || (key == 77 && (r < CHUNK || early_second)) ||
        (key == 55 && (r < 2100 || early_second))) {
      key = 34;
    }
    if (!std::isfinite(gaps.f64[r])) {
      gaps.f64[r] = -1.5 - static_cast<double>(r % 5);
    }
  }
  cases.push_back({"a key late, a key nowhere", std::move(gaps)});
  for (const Case& c : cases) {
    const std::span<const double> f(c.rows.f64);
    const std::span<const std::int64_t> i(c.rows.i64);
    const std::size_t chunks = (c.rows.keys.size() + CHUNK - 1) / CHUNK;
    for (int threads : {1, 2}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        ASSERT_GE(gb::few_keys::block_bits(chunks, true), 1u);
        const std::string label = c.name + " T=" + std::to_string(threads);
        check_chunk_tree<native::VarAggF64, double, gb::NoRowId>(c.rows, f, CHUNK, label + " var f64");
        check_chunk_tree<native::StdAggF64, double, std::uint32_t>(c.rows, f, CHUNK, label + " std f64 u32");
        check_chunk_tree<native::VarAggF64, std::int64_t, std::uint64_t>(c.rows, i, CHUNK,
                                                                         label + " var i64 u64");
        check_chunk_tree<native::StdAggF64, std::int64_t, gb::NoRowId>(c.rows, i, CHUNK, label + " std i64");
      });
    }
  }
  // The refused key sits where the sample does not read it.
  const gb::KeySample sample = gb::sample_keys(std::span<const std::int64_t>(cases.back().rows.keys));
  EXPECT_EQ(sample.max_key, 100);
}

// The i64 mean folds in a narrow form while its values lie within 32 bits;
// a piece that meets one beyond goes on in the wider form from that row,
// and the pieces' tables are then all merged in it. Values beyond 32 bits
// here come late, in one row or a few, so that some pieces widen and
// others do not, or none at all; the bounds themselves stay narrow.
TEST(FewKeys, MeanOfI64WidensFromTheFirstLargeValue) {
  constexpr std::int64_t B = std::int64_t{1} << 31;
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, std::int64_t>> put;
  };
  const std::vector<Case> cases = {
      {"all narrow, at the bounds", {{0, -B}, {30000, B - 1}, {59999, -B}}},
      {"just beyond, last row", {{59999, B}}},
      {"just beyond below, mid piece", {{31234, -B - 1}}},
      {"extremes late", {{45000, I64_MAX}, {52001, I64_MIN}, {58000, I64_MAX}}},
      {"first row", {{0, I64_MIN}}},
  };
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> pools = {
      {"keys 1..100", range_pool(1, 100)}, {"100 spread keys", spread_pool(100, 21)}};
  std::uint64_t seed = 71;
  for (const auto& [pool_name, pool] : pools) {
    for (const Case& c : cases) {
      Rows d = make_rows(60000, pool, seed++);
      for (std::int64_t& x : d.i64) {
        x = x == I64_MAX || x == I64_MIN ? 12345 : x;
      }
      for (const auto& [r, x] : c.put) {
        d.i64[r] = x;
      }
      const std::span<const std::int64_t> v(d.i64);
      for (int threads : {1, 3, 16}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
          const std::string label = pool_name + ", " + c.name + " T=" + std::to_string(threads);
          check_exact<native::MeanAggI64, std::int64_t, gb::NoRowId>(d, v, label + " plain");
          check_exact<native::MeanAggI64, std::int64_t, std::uint32_t>(d, v, label + " u32");
          check_exact<native::MeanAggI64, std::int64_t, std::uint64_t>(d, v, label + " u64");
        });
      }
    }
  }
}

// Thousands of slots over 21 chunks: the upper levels of the chunk tree
// merge on the pool, a range of slots through every level per task, over
// block counts that differ by thread count (odd ones among them). Keys
// new to the shared table in the last chunk leave the earlier tables
// shorter than the last; they are grown before the merges.
TEST(FewKeys, ManySlotTreesMergeByRangesOfSlots) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> pool;
    std::vector<std::int64_t> late;
  };
  const std::vector<Case> cases = {
      {"keys 1..3000", range_pool(1, 3000), {}},
      {"3000 spread keys, 40 late", spread_pool(3000, 9), spread_pool(40, 10)},
  };
  constexpr std::size_t CHUNK_ROWS = 20000;
  std::uint64_t seed = 41;
  for (const Case& c : cases) {
    Rows d = make_rows(21 * CHUNK_ROWS, c.pool, seed++);
    for (std::size_t i = 0; i < c.late.size(); ++i) {
      d.keys[d.keys.size() - 1 - 7 * i] = c.late[i];
    }
    const std::span<const double> f(d.f64);
    const std::span<const std::int64_t> v(d.i64);
    for (int threads : {1, 3, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const std::string label = c.name + " T=" + std::to_string(threads);
        check_chunk_tree<native::SumAggF64, double, gb::NoRowId>(d, f, CHUNK_ROWS, label + " sum");
        check_chunk_tree<native::MeanAggF64, double, std::uint32_t>(d, f, CHUNK_ROWS,
                                                                   label + " mean u32");
        check_chunk_tree<native::VarAggF64, std::int64_t, std::uint64_t>(d, v, CHUNK_ROWS,
                                                                        label + " var u64");
      });
    }
  }
}

// Over a shared numbering the first-seen folds mark first rows in their
// first piece or block alone, and find the first rows of the keys it lacks
// afterwards. Here 5000 of the keys (the vacant bucket marker's value among
// them) first occur long after the first piece: the later scan takes
// several rounds on the pool, each joined over its ranges. With so many
// keys, the chunk tree on 16 threads (fewer blocks than threads) looks up
// the rows' slots before its fold.
TEST(FewKeys, KeysAfterTheFirstPieceGetTheirFirstRows) {
  const Rows d =
      few_keys_test::late_keys_rows(600000, 100000, 200, 5000, gb::SharedSlots::VACANT_KEY, 7);
  const std::span<const std::int64_t> keys(d.keys);
  const gb::KeySample sample = gb::sample_keys(keys);
  ASSERT_GE(sample.keys.size(), gb::few_keys::ROW_SLOTS_MIN_SLOTS);
  const gb::SlotPlan plan = gb::plan_slots(sample);
  ASSERT_EQ(plan.kind, gb::SlotPlan::Kind::Shared);
  // Chunks of at least four rows per slot (the chunk tree's least), fewer
  // than 16 of them, the first of them all before the late keys.
  const std::size_t chunk_rows = std::max<std::size_t>(4 * plan.max_slots, 60000);
  ASSERT_LT(chunk_rows, 100000u);
  ASSERT_LT(d.keys.size() / chunk_rows, 16u);
  for (int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string label = "late keys T=" + std::to_string(threads);
      check_all_states<gb::NoRowId>(d, chunk_rows, label + " plain");
      check_all_states<std::uint32_t>(d, chunk_rows, label + " u32");
      check_all_states<std::uint64_t>(d, chunk_rows, label + " u64");
    });
  }
}

// A key the sample did not meet: far outside the sampled range (dense
// slots), or one of more keys than the shared table takes even once
// widened. The far key makes the keys' true range too wide for dense slots,
// and the shared table numbers it; the many keys the shared table refuses,
// and the input goes to the maps. Every engine gives the reference values.
TEST(FewKeys, UnforeseenKeysFallBackToTheMaps) {
  const std::size_t n = 50000;
  // The sample reads the first 409 rows and every 30th row after them.
  const auto unsampled = [](std::size_t r) { return unsampled_row(r, 30); };
  Rows dense = make_rows(n, range_pool(1, 100), 21);
  dense.keys[unsampled(40000)] = 1000000007;
  Rows shared = make_rows(n, spread_pool(100, 5), 22);
  // More keys than the widened table's 8 * 256 slots.
  for (std::size_t i = 0; i < 3000; ++i) {
    shared.keys[unsampled(500 + 15 * i)] = static_cast<std::int64_t>(0x9e3779b97f4a7c15ULL * (i + 1));
  }
  for (const Rows* d : {&dense, &shared}) {
    const std::span<const std::int64_t> keys(d->keys);
    const std::span<const double> f(d->f64);
    const std::span<const std::int64_t> i(d->i64);
    const gb::KeySample sample = gb::sample_keys(keys);
    const bool served = d == &dense;
    EXPECT_EQ(
        (gb::run_few_keys_exact<native::MinAggF64, double, std::uint32_t>(keys, f, sample)).has_value(),
        served);
    EXPECT_EQ((gb::run_few_keys_chunk_tree<native::SumAggF64, double, gb::NoRowId>(
                   keys, f, gb::plan_deterministic_chunks(n), sample))
                  .has_value(),
              served);
    EXPECT_EQ((gb::run_few_keys_grouped<native::ProdAggF64, double, std::uint64_t>(keys, f, sample,
                                                                                  true))
                  .has_value(),
              served);

    const auto sum = gb::run_single<native::Agg::Sum, double, gb::Order::FirstSeenU64>(keys, f);
    const auto sum_want = groupby_test::deterministic_model<native::SumAggF64, double>(keys, f);
    const auto& sum_got = std::get<0>(sum);
    ASSERT_EQ(sum_got.keys.size(), sum_want.groups.size());
    for (std::size_t g = 0; g < sum_got.keys.size(); ++g) {
      ASSERT_TRUE(same_bits(sum_got.values[g], sum_want.groups.at(sum_got.keys[g]).first));
      if (g > 0) {
        ASSERT_LT(sum_want.groups.at(sum_got.keys[g - 1]).second,
                  sum_want.groups.at(sum_got.keys[g]).second);
      }
    }
    const auto max = gb::run_single<native::Agg::Max, std::int64_t, gb::Order::Sorted>(keys, i);
    const auto max_want = groupby_test::sequential_reference<native::MaxAggI64, std::int64_t>(keys, i);
    const auto& max_got = std::get<0>(max);
    ASSERT_EQ(max_got.keys.size(), max_want.groups.size());
    for (std::size_t g = 0; g < max_got.keys.size(); ++g) {
      ASSERT_EQ(max_got.values[g], max_want.groups.at(max_got.keys[g]).first);
      if (g > 0) {
        ASSERT_LT(max_got.keys[g - 1], max_got.keys[g]);
      }
    }
  }
}

// A wide key range, folded in pieces whose tables are merged slot range by
// slot range in parallel.
TEST(FewKeys, WideRangeTablesMergeInParallel) {
  const std::vector<std::int64_t> pool = range_pool(-4096, 8192);
  Rows d = make_rows(200000, pool, 31);
  d.keys[0] = pool.front();  // the sample sees both ends of the range
  d.keys[1] = pool.back();
  for (int threads : {1, 2, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string label = "wide range T=" + std::to_string(threads);
      const std::span<const double> f(d.f64);
      const std::span<const std::int64_t> i(d.i64);
      check_exact<native::MinAggF64, double, std::uint64_t>(d, f, label + " min f64");
      check_exact<native::CountAggF64, double, gb::NoRowId>(d, f, label + " count f64");
      check_exact<native::SumAggI64, std::int64_t, std::uint32_t>(d, i, label + " sum i64");
      check_exact<native::MaxAggI64, std::int64_t, gb::NoRowId>(d, i, label + " max i64");
    });
  }
}

namespace {

template <class State, class V, class RowId>
void check_grouped(const Rows& d, std::span<const V> values, const std::string& label) {
  const std::span<const std::int64_t> keys(d.keys);
  for (bool partition_order : {false, true}) {
    auto got = gb::run_few_keys_grouped<State, V, RowId>(keys, values, gb::sample_keys(keys),
                                                         partition_order);
    ASSERT_TRUE(got.has_value()) << label;
    const auto want = groupby_test::sequential_reference<State, V>(keys, values);
    expect_matches(*got, want, label);
    const auto& k = got->result.keys;
    if (partition_order) {
      // Partition of the key's row hash, then first row.
      const auto seeds = native::row_hash_seeds();
      const auto part = [&](std::int64_t key) {
        return native::row_hash_of_values({&key, 1}, seeds) & native::PARTITION_MASK;
      };
      for (std::size_t i = 1; i < k.size(); ++i) {
        const auto a = std::make_pair(part(k[i - 1]), want.groups.at(k[i - 1]).second);
        const auto b = std::make_pair(part(k[i]), want.groups.at(k[i]).second);
        ASSERT_LT(a, b) << label << " partition order broken at " << i;
      }
    }
  }
}

}  // namespace

// Each key folded in one place from its grouped values: the product, var
// and std in row order, the median of the multiset; groups in slot order or
// in the partitioned engine's order.
TEST(FewKeys, GroupedFoldsMatchTheSequentialPass) {
  const std::vector<std::vector<std::int64_t>> pools = {range_pool(1, 100), range_pool(I64_MAX - 9, 10),
                                                        spread_pool(100, 8), {42}};
  std::uint64_t seed = 41;
  for (const auto& pool : pools) {
    const Rows d = make_rows(60000, pool, seed++);
    const std::span<const double> f(d.f64);
    const std::span<const std::int64_t> i(d.i64);
    for (int threads : {1, 2, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const std::string label =
            std::to_string(pool.size()) + " keys T=" + std::to_string(threads);
        check_grouped<native::ProdAggF64, double, std::uint32_t>(d, f, label + " prod f64");
        check_grouped<native::VarAggF64, double, gb::NoRowId>(d, f, label + " var f64");
        check_grouped<native::StdAggF64, std::int64_t, std::uint64_t>(d, i, label + " std i64");
        check_grouped<native::MedianAggF64, double, std::uint64_t>(d, f, label + " median f64");
        check_grouped<native::MedianAggI64, std::int64_t, gb::NoRowId>(d, i, label + " median i64");
      });
    }
  }
}

// One key in 7 rows of 10, its median taken in pieces on the pool (more
// values than a thread's share, and than a selection round takes alone),
// beside 99 keys each taken by one thread: every median the reference's.
TEST(FewKeys, AKeyHoldingMostRowsTakesItsMedianOnThePool) {
  Rows d = make_rows(400000, range_pool(1, 100), 45);
  for (std::size_t r = 0; r < d.keys.size(); r += 10) {
    for (std::size_t j = 0; j < 7; ++j) {
      d.keys[r + j] = 7;
    }
  }
  const std::span<const double> f(d.f64);
  const std::span<const std::int64_t> i(d.i64);
  for (int threads : {1, 2, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string label = "one key in 7 of 10 T=" + std::to_string(threads);
      check_grouped<native::MedianAggF64, double, std::uint32_t>(d, f, label + " median f64");
      check_grouped<native::MedianAggI64, std::int64_t, gb::NoRowId>(d, i, label + " median i64");
    });
  }
}

namespace {

// Every few-key form over d (the chunk tree over chunks of chunk_rows rows,
// the exact fold, the grouping) on 1, 3 and 16 threads, each against its
// reference.
void check_every_form(const Rows& d, std::size_t chunk_rows, const std::string& name) {
  const std::span<const double> f(d.f64);
  const std::span<const std::int64_t> i(d.i64);
  for (int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string label = name + " T=" + std::to_string(threads);
      check_all_states<std::uint32_t>(d, chunk_rows, label + " u32");
      check_all_states<gb::NoRowId>(d, chunk_rows, label + " plain");
      check_grouped<native::ProdAggF64, double, std::uint64_t>(d, f, label + " prod f64");
      check_grouped<native::VarAggF64, double, std::uint32_t>(d, f, label + " var f64");
      check_grouped<native::MedianAggF64, double, gb::NoRowId>(d, f, label + " median f64");
      check_grouped<native::MedianAggI64, std::int64_t, gb::NoRowId>(d, i, label + " median i64");
    });
  }
}

}  // namespace

// The range tried after a dense fold refused keys: the sampled range and the
// refused keys, a margin beyond; the shared table at once when a refused key
// is far; none when the margin makes the range too wide for the sampled keys.
TEST(FewKeys, ARefusedRangeIsWidenedNearTheRefusedKeys) {
  const auto sample_of = [](const std::vector<std::int64_t>& pool) {
    return gb::sample_keys(std::span<const std::int64_t>(make_rows(70000, pool, 62).keys));
  };
  const gb::KeySample mid = sample_of(range_pool(100, 801));  // keys 100..900
  std::vector<std::int64_t> sparse;  // 40 keys, 0 to 975
  for (std::int64_t key = 0; key < 1000; key += 25) {
    sparse.push_back(key);
  }
  const gb::KeySample few = sample_of(sparse);
  const gb::KeySample top = sample_of(range_pool(I64_MAX - 500, 500));
  struct Case {
    const char* name;
    const gb::KeySample* sample;
    std::vector<std::int64_t> refused;
    gb::SlotPlan::Kind kind;
    bool exact;
    std::int64_t lo, hi;  // the dense range
  };
  const std::vector<Case> cases = {
      {"below", &mid, {1}, gb::SlotPlan::Kind::Dense, false, 1 - 60, 900 + 60},
      {"both ends", &mid, {5000, 1, 950}, gb::SlotPlan::Kind::Dense, false, 1 - 188, 5000 + 188},
      {"far", &mid, {1000000000}, gb::SlotPlan::Kind::Shared, true, 0, 0},
      {"saturated", &top, {I64_MAX}, gb::SlotPlan::Kind::Dense, false, I64_MAX - 547, I64_MAX},
      {"margin too wide", &few, {1010}, gb::SlotPlan::Kind::None, false, 0, 0},
  };
  for (const Case& c : cases) {
    const gb::SlotPlan sampled = gb::plan_slots(*c.sample);
    ASSERT_EQ(sampled.kind, gb::SlotPlan::Kind::Dense) << c.name;
    gb::RefusedKeys refused;
    for (const std::int64_t key : c.refused) {
      EXPECT_GE(sampled.dense.slot_of(key), sampled.dense.size()) << c.name;
      refused.note(key);
    }
    const gb::NearPlan near = gb::near_plan(*c.sample, sampled.dense, refused);
    EXPECT_EQ(near.plan.kind, c.kind) << c.name;
    EXPECT_EQ(near.exact, c.exact) << c.name;
    if (c.kind == gb::SlotPlan::Kind::Dense) {
      EXPECT_EQ(near.plan.dense.base, c.lo) << c.name;
      EXPECT_EQ(near.plan.dense.key_of(near.plan.dense.span - 1), c.hi) << c.name;
    }
  }
}

// Keys 1..1000 whose sample (2048 of 70000 rows) met neither 1 nor 1000:
// the dense fold over the sampled range refuses them, and the range widened
// around the refused keys serves them, on every few-key form. A key the
// widened range refuses too (1050, beyond the margin of 100..900 and 1)
// makes the keys' true bounds give the range.
TEST(FewKeys, KeysBeyondTheSampledRangeAreRangedAgain) {
  const std::size_t n = 70000;
  Rows d = make_rows(n, range_pool(2, 998), 61);
  // The sample reads the first 409 rows and every 42nd row after them.
  const auto unsampled = [](std::size_t r) { return unsampled_row(r, 42); };
  for (const std::size_t r : {1000u, 30000u, 69000u}) {
    d.keys[unsampled(r)] = 1;
    d.keys[unsampled(r + 500)] = 1000;
  }
  const std::span<const std::int64_t> keys(d.keys);
  const gb::KeySample sample = gb::sample_keys(keys);
  const gb::SlotPlan sampled = gb::plan_slots(sample);
  ASSERT_EQ(sampled.kind, gb::SlotPlan::Kind::Dense);
  ASSERT_GT(sampled.dense.base, 1);
  ASSERT_LT(sampled.dense.key_of(sampled.dense.span - 1), 1000);
  const auto bounds = gb::key_bounds(keys);
  EXPECT_EQ(bounds, std::make_pair(std::int64_t{1}, std::int64_t{1000}));
  const gb::SlotPlan exact = gb::plan_slots(sample, bounds.first, bounds.second);
  ASSERT_EQ(exact.kind, gb::SlotPlan::Kind::Dense);
  EXPECT_EQ(exact.dense.base, 1);
  EXPECT_EQ(exact.dense.span, 1000u);
  gb::RefusedKeys refused;
  refused.note(1);
  const gb::NearPlan near = gb::near_plan(sample, sampled.dense, refused);
  ASSERT_EQ(near.plan.kind, gb::SlotPlan::Kind::Dense);
  EXPECT_LT(near.plan.dense.key_of(0), 1);
  EXPECT_GT(near.plan.dense.key_of(near.plan.dense.span - 1), 1000);
  check_every_form(d, 5000, "keys 1..1000");

  Rows beyond = make_rows(n, range_pool(100, 801), 63);
  beyond.keys[unsampled(1000)] = 1;
  beyond.keys[unsampled(60000)] = 1050;
  check_every_form(beyond, 5000, "keys 100..900, 1 and 1050 unsampled");
}

// 10 keys in 15 rows of 16 and 990 in the rest: the sample meets 124 of
// them, the shared table it sizes (256 slots, the least) fills up, and the
// table tried once more, eight times larger, serves every few-key form
// (whose tables and chunks are sized by its slots: enough rows for them).
TEST(FewKeys, AFullSharedTableIsTriedOnceMoreWider) {
  const std::size_t n = 200000;
  const std::vector<std::int64_t> pool = spread_pool(1000, 9);
  Rows d = make_rows(n, std::vector<std::int64_t>(pool.begin(), pool.begin() + 10), 71);
  for (std::size_t r = 0; r < n; r += 16) {
    d.keys[r] = pool[10 + (r / 16) % 990];
  }
  const std::span<const std::int64_t> keys(d.keys);
  const gb::SlotPlan sampled = gb::plan_slots(gb::sample_keys(keys));
  ASSERT_EQ(sampled.kind, gb::SlotPlan::Kind::Shared);
  ASSERT_LT(sampled.max_slots, 1000u);
  ASSERT_GE(gb::widened_shared_plan(sampled).max_slots, 1000u);
  check_every_form(d, 10000, "10 + 990 spread keys");
}

// The bounds pass over columns of one row, of fewer rows than a task takes
// and of several tasks' rows, with the extremes of the i64 range anywhere.
TEST(FewKeys, KeyBoundsFindTheExtremes) {
  struct Case {
    std::size_t n;
    std::vector<std::pair<std::size_t, std::int64_t>> at;  // rows set apart from 0
    std::pair<std::int64_t, std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {1, {{0, -5}}, {-5, -5}},
      {1000, {{0, I64_MAX}, {999, I64_MIN}}, {I64_MIN, I64_MAX}},
      {1000, {{500, 7}}, {0, 7}},
      {300001, {{300000, I64_MIN}, {131072, 3}}, {I64_MIN, 3}},
      {300001, {{65535, I64_MAX}, {65536, -1}}, {-1, I64_MAX}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> keys(c.n, 0);
    for (const auto& [r, k] : c.at) {
      keys[r] = k;
    }
    for (int threads : {1, 4, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        EXPECT_EQ(gb::key_bounds(keys), c.want) << c.n << " rows T=" << threads;
      });
    }
  }
}

namespace {

// The whole call's result against the sequential pass: values bit for bit,
// groups in first-row order.
template <class State, class V, class T>
void expect_first_seen_call(const Rows& d, const native::platform::Expected<gb::SingleGroupByResult<T>>& r,
                            std::span<const V> values, const std::string& label) {
  const auto want = groupby_test::sequential_reference<State, V>(std::span<const std::int64_t>(d.keys),
                                                                values);
  ASSERT_EQ(r.index(), 0u) << label;
  const auto& got = std::get<0>(r);
  ASSERT_EQ(got.keys.size(), want.groups.size()) << label;
  for (std::size_t g = 0; g < got.keys.size(); ++g) {
    const auto it = want.groups.find(got.keys[g]);
    ASSERT_NE(it, want.groups.end()) << label;
    ASSERT_TRUE(same_bits(got.values[g], it->second.first))
        << label << " key " << got.keys[g] << ": got " << show(got.values[g]) << ", want "
        << show(it->second.first);
    if (g > 0) {
      ASSERT_LT(want.groups.at(got.keys[g - 1]).second, it->second.second) << label;
    }
  }
}

}  // namespace

// The grouping serves at most GROUPED_MAX_SLOTS slots with at least 64 rows
// per slot, and beyond, up to WIDE_GROUPED_MAX_SLOTS slots, the median with
// at least MEDIAN_MANY_SLOTS_ROWS rows per slot and the folded states with
// at least FOLDED_MANY_SLOTS_ROWS; on either side of the limits
// the calls that use it (the f64 product, the median) give the same values,
// from the grouping or from the partition scatter and the maps.
TEST(FewKeys, GroupingLimitsKeepTheValues) {
  struct Case {
    std::size_t span;  // keys 1..span, both ends in the first rows
    std::size_t rows;
    bool grouped;         // the f64 product
    bool median_grouped;  // the median
  };
  const std::uint64_t max = gb::few_keys::GROUPED_MAX_SLOTS;
  const std::uint64_t many = gb::few_keys::MEDIAN_MANY_SLOTS_ROWS;
  const std::uint64_t folded = gb::few_keys::FOLDED_MANY_SLOTS_ROWS;
  const std::vector<Case> cases = {
      {max, 64 * max, true, true},
      {max + 1, 64 * (max + 1), false, false},
      {max + 1, many * (max + 1), false, true},
      {max + 1, many * (max + 1) - 1, false, false},
      {max + 1, folded * (max + 1), true, true},
      {max + 1, folded * (max + 1) - 1, false, true},
      {100, 6400, true, true},
      {100, 6399, false, false},
  };
  std::uint64_t seed = 51;
  for (const Case& c : cases) {
    Rows d = make_rows(c.rows, range_pool(1, c.span), seed++);
    d.keys[0] = 1;
    d.keys[1] = static_cast<std::int64_t>(c.span);
    const std::span<const std::int64_t> keys(d.keys);
    const std::span<const double> f(d.f64);
    const std::span<const std::int64_t> i(d.i64);
    const std::string label =
        "keys 1.." + std::to_string(c.span) + ", " + std::to_string(c.rows) + " rows";
    const gb::KeySample sample = gb::sample_keys(keys);
    EXPECT_EQ((gb::run_few_keys_grouped<native::ProdAggF64, double, std::uint64_t>(keys, f, sample,
                                                                                   true)
                   .has_value()),
              c.grouped)
        << label;
    EXPECT_EQ((gb::run_few_keys_grouped<native::MedianAggF64, double, std::uint32_t>(keys, f,
                                                                                    sample, false)
                   .has_value()),
              c.median_grouped)
        << label;
    for (int threads : {1, 16}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const std::string l = label + " T=" + std::to_string(threads);
        expect_first_seen_call<native::ProdAggF64, double>(
            d, gb::run_single<native::Agg::Prod, double, gb::Order::FirstSeenU64>(keys, f), f,
            l + " prod f64");
        expect_first_seen_call<native::MedianAggF64, double>(
            d, gb::run_single<native::Agg::Median, double, gb::Order::FirstSeenU32>(keys, f), f,
            l + " median f64");
        expect_first_seen_call<native::MedianAggI64, std::int64_t>(
            d, gb::run_single<native::Agg::Median, std::int64_t, gb::Order::FirstSeenU64>(keys, i),
            i, l + " median i64");
      });
    }
  }
}
