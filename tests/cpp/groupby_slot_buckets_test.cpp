// The shared slot table's own cases: the key that the table uses as its
// vacant-bucket marker, a table filled to its last bucket (probes that run
// far from the home bucket and wrap around, refusals), and the few-key calls
// over keys that include the marker.
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "aggregation/aggregators.hpp"
#include "groupby/api.hpp"
#include "groupby/buckets.hpp"
#include "groupby/slots.hpp"
#include "groupby_reference.hpp"
#include "slots_test_util.hpp"

namespace gb = native::groupby;
using groupby_test::same_bits;
using groupby_test::show;
using slots_test::expect_one_slot_per_key;
using slots_test::look_up_concurrently;

namespace {

constexpr std::int64_t VACANT = gb::SharedSlots::VACANT_KEY;
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

}  // namespace

// The marker key among ordinary ones: one slot seen by every task and given
// back by key_of; with the table full, the marker is refused like any key.
TEST(SharedSlotBuckets, TheVacantMarkerIsAKeyLikeAnyOther) {
  std::vector<std::int64_t> keys = {VACANT, I64_MIN, I64_MAX, 0, VACANT + 1, VACANT - 1};
  std::mt19937_64 gen(3);
  while (keys.size() < 500) {
    keys.push_back(static_cast<std::int64_t>(gen()));
  }
  for (int threads : {1, 4, 16}) {
    gb::SharedSlots slots(600);
    expect_one_slot_per_key(slots, keys, look_up_concurrently(slots, keys, threads, 24), threads);
  }
  gb::SharedSlots full(3);
  for (std::int64_t k : {1, 2, 3}) {
    ASSERT_LT(full.slot_of(k), 3u);
  }
  EXPECT_EQ(full.slot_of(VACANT), 3u);
  EXPECT_EQ(full.slot_of(VACANT), 3u);
  EXPECT_EQ(full.slot_of(2), full.slot_of(2));
}

// The row loops' lookup inserts nothing: a new key, and the marker even
// once numbered, are left to slot_of; a numbered key gives its slot.
TEST(SharedSlotBuckets, FindGivesPublishedSlotsAndInsertsNothing) {
  gb::SharedSlots slots(64);
  const std::vector<std::int64_t> keys = {5, I64_MIN, I64_MAX, 0, VACANT + 1, VACANT - 1};
  for (std::int64_t k : keys) {
    EXPECT_EQ(slots.find(k), gb::NO_SLOT) << k;
  }
  EXPECT_EQ(slots.find(VACANT), gb::NO_SLOT);
  EXPECT_EQ(slots.size(), 0u);
  for (std::int64_t k : keys) {
    const std::uint64_t s = slots.slot_of(k);
    EXPECT_EQ(slots.find(k), s) << k;
  }
  const std::uint64_t marker = slots.slot_of(VACANT);
  EXPECT_LT(marker, slots.max_slots());
  EXPECT_EQ(slots.find(VACANT), gb::NO_SLOT);
  EXPECT_EQ(slots.find(6), gb::NO_SLOT);
  EXPECT_EQ(slots.size(), keys.size() + 1);
}

// Keys numbered ahead of the tasks take slots 0, 1, ... in their order (a
// repeat and the marker among them); the tasks then find those slots, and
// new keys take the slots after them. Past max_slots nothing is numbered.
TEST(SharedSlotBuckets, KeysNumberedFirstKeepTheirOrder) {
  const std::vector<std::int64_t> first = {7, VACANT, I64_MIN, 7, -3, I64_MAX};
  gb::SharedSlots slots(64);
  slots.number_first(first);
  ASSERT_EQ(slots.size(), 5u);
  const std::vector<std::int64_t> in_order = {7, VACANT, I64_MIN, -3, I64_MAX};
  for (std::uint64_t s = 0; s < in_order.size(); ++s) {
    EXPECT_EQ(slots.key_of(s), in_order[s]) << s;
    EXPECT_EQ(slots.slot_of(in_order[s]), s) << s;
    if (in_order[s] != VACANT) {
      EXPECT_EQ(slots.find(in_order[s]), s) << s;
    }
  }
  std::vector<std::int64_t> later;
  for (std::int64_t k = 100; k < 140; ++k) {
    later.push_back(k);
  }
  for (int threads : {1, 8}) {
    gb::SharedSlots t(64);
    t.number_first(first);
    expect_one_slot_per_key(t, later, look_up_concurrently(t, later, threads, 8), threads);
    for (std::int64_t k : later) {
      EXPECT_GE(t.slot_of(k), in_order.size()) << k;
    }
    EXPECT_EQ(t.size(), in_order.size() + later.size());
  }
  gb::SharedSlots small(3);
  small.number_first(later);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(small.find(later[3]), gb::NO_SLOT);
  EXPECT_EQ(small.slot_of(later[3]), 3u);  // refused: the table is full
  EXPECT_EQ(small.slot_of(later[2]), 2u);
}

// The multiplier is chosen for the keys numbered first: 100 keys spread
// over the whole i64 range sit in their home buckets (at most one of them
// elsewhere), table after table, and are found there; a table numbered
// after a first insertion keeps its multiplier and still finds every key.
TEST(SharedSlotBuckets, KeysNumberedFirstSitInTheirHomeBuckets) {
  std::mt19937_64 rng(11);
  for (int table = 0; table < 20; ++table) {
    std::vector<std::int64_t> keys(100);
    for (auto& k : keys) {
      k = static_cast<std::int64_t>(rng());
    }
    gb::SharedSlots slots(256);
    slots.number_first(keys);
    EXPECT_LE(slots.keys_off_home(), 1u) << table;
    for (std::uint64_t s = 0; s < keys.size(); ++s) {
      ASSERT_EQ(slots.find(keys[s]), s) << table;
    }
  }
  std::vector<std::int64_t> keys(200);
  for (auto& k : keys) {
    k = static_cast<std::int64_t>(rng());
  }
  gb::SharedSlots late(256);
  ASSERT_EQ(late.slot_of(keys[0]), 0u);
  late.number_first(keys);
  EXPECT_EQ(late.size(), keys.size());
  for (std::uint64_t s = 0; s < keys.size(); ++s) {
    EXPECT_EQ(late.find(keys[s]), s);
  }
}

// More keys than buckets, none of them stopping at a refusal: the refused
// keys take every bucket left, yet the granted keys still find their slots
// (many far from their home bucket) and new keys are refused rather than
// probed forever.
TEST(SharedSlotBuckets, AFullTableStillAnswers) {
  std::vector<std::int64_t> keys(3000);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<std::int64_t>(0x9e3779b97f4a7c15ULL * (i + 1));
  }
  for (int threads : {1, 8}) {
    gb::SharedSlots slots(100);
    std::vector<std::uint64_t> got(keys.size());
    tbb::task_arena arena(threads);
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, keys.size(),
                        [&](std::size_t i) { got[i] = slots.slot_of(keys[i]); });
    });
    std::set<std::uint64_t> granted;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (got[i] >= slots.max_slots()) {
        EXPECT_EQ(got[i], slots.max_slots());
        continue;
      }
      EXPECT_EQ(slots.key_of(got[i]), keys[i]);
      EXPECT_EQ(slots.slot_of(keys[i]), got[i]) << "threads=" << threads;
      granted.insert(got[i]);
    }
    EXPECT_EQ(granted.size(), slots.max_slots()) << "threads=" << threads;
    EXPECT_EQ(slots.slot_of(-12345), slots.max_slots());
    EXPECT_EQ(slots.slot_of(VACANT), slots.max_slots());
  }
}

namespace {

template <class T>
void expect_groups(const gb::SingleGroupByResult<T>& got, const groupby_test::Expected<T>& want,
                   const std::string& label) {
  ASSERT_EQ(got.keys.size(), want.groups.size()) << label;
  for (std::size_t g = 0; g < got.keys.size(); ++g) {
    const auto it = want.groups.find(got.keys[g]);
    ASSERT_NE(it, want.groups.end()) << label << " unexpected key " << got.keys[g];
    ASSERT_TRUE(same_bits(got.values[g], it->second.first))
        << label << " key " << got.keys[g] << ": got " << show(got.values[g]) << ", want "
        << show(it->second.first);
  }
}

}  // namespace

// Calls over spread keys that include the marker take the shared table and
// give the references' values: the chunk tree (f64 sum, var), the exact
// folds (i64 sum, f64 min), the grouped folds (f64 product, median).
TEST(SharedSlotBuckets, CallsOverTheMarkerKeyMatchTheReferences) {
  std::mt19937_64 gen(9);
  std::vector<std::int64_t> pool = {VACANT, I64_MIN, I64_MAX, 0, VACANT + 1};
  while (pool.size() < 300) {
    pool.push_back(static_cast<std::int64_t>(gen()));
  }
  const std::size_t n = 300000;
  std::vector<std::int64_t> keys(n);
  std::vector<double> f(n);
  std::vector<std::int64_t> i(n);
  for (std::size_t r = 0; r < n; ++r) {
    keys[r] = pool[gen() % pool.size()];
    f[r] = static_cast<double>(static_cast<std::int64_t>(gen() % 20001) - 10000) * 0.37;
    i[r] = static_cast<std::int64_t>(gen() >> 1) - (std::int64_t{1} << 62);
  }
  const std::span<const std::int64_t> k(keys);
  const std::span<const double> fv(f);
  const std::span<const std::int64_t> iv(i);
  ASSERT_EQ(gb::plan_slots(gb::sample_keys(k)).kind, gb::SlotPlan::Kind::Shared);
  const auto sum = groupby_test::deterministic_model<native::SumAggF64, double>(k, fv);
  const auto var = groupby_test::deterministic_model<native::VarAggF64, double>(k, fv);
  const auto isum = groupby_test::sequential_reference<native::SumAggI64, std::int64_t>(k, iv);
  const auto min = groupby_test::sequential_reference<native::MinAggF64, double>(k, fv);
  const auto prod = groupby_test::sequential_reference<native::ProdAggF64, double>(k, fv);
  const auto med = groupby_test::sequential_reference<native::MedianAggI64, std::int64_t>(k, iv);
  using native::Agg;
  using O = gb::Order;
  for (int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      const std::string t = " T=" + std::to_string(threads);
      expect_groups(std::get<0>(gb::run_single<Agg::Sum, double, O::Engine>(k, fv)), sum, "sum" + t);
      expect_groups(std::get<0>(gb::run_single<Agg::Var, double, O::FirstSeenU32>(k, fv)), var,
                    "var" + t);
      expect_groups(std::get<0>(gb::run_single<Agg::Sum, std::int64_t, O::Sorted>(k, iv)), isum,
                    "sum i64" + t);
      expect_groups(std::get<0>(gb::run_single<Agg::Min, double, O::FirstSeenU64>(k, fv)), min,
                    "min" + t);
      expect_groups(std::get<0>(gb::run_single<Agg::Prod, double, O::Engine>(k, fv)), prod,
                    "prod" + t);
      expect_groups(std::get<0>(gb::run_single<Agg::Median, std::int64_t, O::Sorted>(k, iv)), med,
                    "median" + t);
    });
  }
}
