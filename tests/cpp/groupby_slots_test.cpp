// The shared slot table of the few-key folds under concurrent insertion:
// every key gets one slot that all tasks see, the slot gives the key back,
// and keys beyond the capacity are refused.
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "groupby/few_keys.hpp"
#include "groupby/slots.hpp"
#include "platform/scratch.hpp"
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
  // Tables for few rows, and the sparser ones of many rows a slot.
  const std::uint64_t max_slots = keys.size() + keys.size() / 2;
  const gb::SharedSlots few_rows(max_slots);
  for (const std::uint64_t rows : {std::uint64_t{0}, max_slots * 300, max_slots * 3000}) {
    for (int threads : {1, 4, 16}) {
      gb::SharedSlots slots(max_slots, rows);
      if (rows > 0) {
        EXPECT_GT(slots.buckets(), few_rows.buckets()) << "rows=" << rows;
      }
      expect_one_slot_per_key(slots, keys, look_up_concurrently(slots, keys, threads, 32),
                              threads);
    }
  }
  // A few hundred keys keep the densest table, however many rows.
  EXPECT_EQ(gb::SharedSlots(300, 1u << 30).buckets(), gb::SharedSlots(300).buckets());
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

// A large table's buckets come from the scratch cache, so the next table
// of that size is built on the block the last one numbered its keys in: it
// must find none of those keys, only its own.
TEST(SharedSlots, ATableOnAReusedBlockHoldsOnlyItsOwnKeys) {
  std::mt19937_64 gen(11);
  std::vector<std::int64_t> first(8000);
  std::vector<std::int64_t> second(8000);
  for (std::int64_t& k : first) {
    k = static_cast<std::int64_t>(gen());
  }
  for (std::int64_t& k : second) {
    k = static_cast<std::int64_t>(gen());
  }
  const std::uint64_t max_slots = 12000;
  const std::uint64_t rows = std::uint64_t{1} << 30;
  {
    gb::SharedSlots slots(max_slots, rows);
    ASSERT_GE(slots.buckets() * sizeof(std::int64_t), native::platform::SCRATCH_MIN_BYTES);
    slots.number_first(first);
    ASSERT_EQ(slots.size(), first.size());
  }
  const std::size_t held_after_first = native::platform::scratch_cache_held();
  gb::SharedSlots slots(max_slots, rows);
  // The block the first table gave back was taken again.
  EXPECT_LT(native::platform::scratch_cache_held(), held_after_first);
  for (const std::int64_t k : first) {
    ASSERT_EQ(slots.find(k), gb::NO_SLOT) << k;
  }
  slots.number_first(second);
  ASSERT_EQ(slots.size(), second.size());
  for (std::size_t i = 0; i < second.size(); ++i) {
    ASSERT_EQ(slots.find(second[i]), i);
    ASSERT_EQ(slots.key_of(i), second[i]);
  }
  for (const std::int64_t k : first) {
    ASSERT_EQ(slots.find(k), gb::NO_SLOT) << k;
  }
}

}  // namespace

// The rows' slots looked up ahead of a fold: each row gets its key's slot
// (new keys numbered on the way, the vacant marker's value among them), and
// a table too small for the keys refuses the rows. The row count leaves
// each share a few rows past its last whole line, the last of them a key
// met nowhere before.
TEST(SharedSlots, RowsGetTheirKeysSlots) {
  std::vector<std::int64_t> keys(200003);
  std::mt19937_64 rng(5);
  for (std::int64_t& k : keys) {
    k = static_cast<std::int64_t>(0x9e3779b97f4a7c15ULL * (rng() % 3000 + 1));
  }
  keys[123457] = gb::SharedSlots::VACANT_KEY;
  keys.back() = 7;
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      gb::SharedSlots slots(4000);
      slots.number_first(std::span<const std::int64_t>(keys).first(1000));
      native::platform::ScratchVector<std::uint16_t> row_slot;
      ASSERT_TRUE(gb::few_keys::slots_of_rows(keys, slots, row_slot));
      ASSERT_EQ(row_slot.size(), keys.size());
      for (std::size_t r = 0; r < keys.size(); ++r) {
        ASSERT_LT(row_slot[r], slots.size());
        ASSERT_EQ(slots.key_of(row_slot[r]), keys[r]) << "row " << r;
      }
      gb::SharedSlots small(1000);
      EXPECT_FALSE(gb::few_keys::slots_of_rows(keys, small, row_slot)) << "threads=" << threads;
    });
  }
}
