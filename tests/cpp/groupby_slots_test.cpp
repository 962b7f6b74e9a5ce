// The shared slot table of the few-key folds under concurrent insertion:
// every key gets one slot that all tasks see, the slot gives the key back,
// and keys beyond the capacity are refused.
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "groupby/slots.hpp"
#include "slots_test_util.hpp"

namespace gb = native::groupby;
using slots_test::expect_one_slot_per_key;
using slots_test::look_up_concurrently;
using slots_test::NOT_LOOKED_UP;

namespace {

TEST(SharedSlots, EveryTaskSeesOneSlotPerKey) {
  std::mt19937_64 gen(5);
  std::vector<std::int64_t> keys = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};
  while (keys.size() < 10000) {
    keys.push_back(static_cast<std::int64_t>(gen()));
  }
  for (int threads : {1, 4, 16}) {
    gb::SharedSlots slots(keys.size() + keys.size() / 2);
    expect_one_slot_per_key(slots, keys, look_up_concurrently(slots, keys, threads, 32), threads);
  }
}

TEST(SharedSlots, KeysBeyondTheCapacityAreRefused) {
  for (int threads : {1, 8}) {
    gb::SharedSlots slots(100);
    std::vector<std::int64_t> keys(1000);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keys[i] = static_cast<std::int64_t>(i * 1000003);
    }
    const auto got = look_up_concurrently(slots, keys, threads, 8);
    std::set<std::uint64_t> granted;
    for (const auto& task : got) {
      std::size_t refused = 0;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint64_t s = task[i];
        if (s == NOT_LOOKED_UP) {
          continue;
        }
        if (s == slots.max_slots()) {
          ++refused;
          continue;
        }
        ASSERT_LT(s, slots.max_slots());
        EXPECT_EQ(slots.key_of(s), keys[i]);
        granted.insert(s);
      }
      EXPECT_EQ(refused, 1u) << "threads=" << threads;  // each task met a full table
    }
    EXPECT_EQ(granted.size(), slots.max_slots()) << "threads=" << threads;
    EXPECT_EQ(slots.size(), slots.max_slots()) << "threads=" << threads;
  }
}

// Keys numbered before the fold keep their order's slots; the fold's tasks
// then find them and give the keys the preload did not hold the next slots,
// one each. The vacant marker and repeated keys are numbered once, and keys
// beyond the capacity are left unnumbered.
TEST(SharedSlots, PreloadedKeysKeepTheirSlots) {
  constexpr std::int64_t VACANT = gb::SharedSlots::VACANT_KEY;
  std::mt19937_64 gen(11);
  std::vector<std::int64_t> all = {VACANT, 0, -1, std::numeric_limits<std::int64_t>::min()};
  while (all.size() < 3000) {
    all.push_back(static_cast<std::int64_t>(gen()));
  }
  struct Case {
    const char* name;
    std::size_t preloaded;  // the first keys of `all`, given twice over
    std::uint64_t capacity;
  };
  for (const Case& c : {Case{"a third preloaded", 1000, 4500}, Case{"all preloaded", 3000, 4500},
                        Case{"preload beyond the capacity", 3000, 2000}}) {
    gb::SharedSlots slots(c.capacity);
    std::vector<std::int64_t> preload(all.begin(), all.begin() + c.preloaded);
    preload.insert(preload.end(), all.begin(), all.begin() + c.preloaded / 2);
    slots.preload(preload);
    const std::size_t numbered = std::min<std::size_t>(c.preloaded, c.capacity);
    ASSERT_EQ(slots.size(), numbered) << c.name;
    for (std::size_t i = 0; i < numbered; ++i) {
      ASSERT_EQ(slots.key_of(i), all[i]) << c.name;
    }
    if (numbered < c.preloaded) {
      EXPECT_EQ(slots.slot_of(all[numbered]), slots.max_slots()) << c.name;
      continue;
    }
    for (int threads : {1, 8}) {
      const auto got = look_up_concurrently(slots, all, threads, 16);
      expect_one_slot_per_key(slots, all, got, threads);
      for (std::size_t i = 0; i < numbered; ++i) {
        ASSERT_EQ(got[0][i], i) << c.name;
      }
    }
    EXPECT_EQ(slots.size(), all.size()) << c.name;
  }
}

// The batch lookup gives slot_of's answers: preloaded keys from their home
// buckets, keys new to the table and the vacant marker through the full
// lookup; it stops right after the first refused key.
TEST(SharedSlots, BatchLookupsAgreeWithSingleOnes) {
  constexpr std::int64_t VACANT = gb::SharedSlots::VACANT_KEY;
  std::mt19937_64 gen(13);
  std::vector<std::int64_t> keys;
  while (keys.size() < 400) {
    keys.push_back(static_cast<std::int64_t>(gen()));
  }
  keys[7] = VACANT;
  keys[300] = 0;
  gb::SharedSlots slots(300);
  slots.preload(std::span<const std::int64_t>(keys).first(200));
  // Every key, then every key again in reverse: the lookup ends at key 300,
  // the first the full table refuses.
  std::vector<std::int64_t> rows(keys);
  rows.insert(rows.end(), keys.rbegin(), keys.rend());
  std::vector<std::uint32_t> got(rows.size());
  const std::size_t m = slots.slots_of(rows.data(), rows.size(), got.data());
  // Slots 0..199 preloaded; 100 more for keys 200..299; key 300 refused.
  ASSERT_EQ(m, 301u);
  for (std::size_t i = 0; i < 300; ++i) {
    ASSERT_LT(got[i], 300u) << i;
    EXPECT_EQ(slots.key_of(got[i]), rows[i]) << i;
    if (i < 200) {
      EXPECT_EQ(got[i], i);
    }
  }
  EXPECT_EQ(got[300], slots.max_slots());
  for (std::size_t i = 0; i < 300; ++i) {
    std::uint32_t again = 0;
    ASSERT_EQ(slots.slots_of(&keys[i], 1, &again), 1u);
    EXPECT_EQ(again, slots.slot_of(keys[i])) << i;
    EXPECT_EQ(again, got[i]) << i;
  }
}

}  // namespace
