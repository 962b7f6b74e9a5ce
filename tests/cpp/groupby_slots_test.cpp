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

#include "groupby/slots.hpp"

namespace gb = native::groupby;

namespace {

inline constexpr std::uint64_t NOT_LOOKED_UP = ~std::uint64_t{0};

// `tasks` tasks each look up every key of `keys` (each starting at another
// place), and record the slot each one got. A task stops at its first
// refusal, as the folds do (the table's room beyond its slots is for one
// refused key per task).
std::vector<std::vector<std::uint64_t>> look_up_concurrently(gb::SharedSlots& slots,
                                                             const std::vector<std::int64_t>& keys,
                                                             int threads, std::size_t tasks) {
  std::vector<std::vector<std::uint64_t>> got(
      tasks, std::vector<std::uint64_t>(keys.size(), NOT_LOOKED_UP));
  tbb::task_arena arena(threads);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, tasks, [&](std::size_t t) {
      const std::size_t n = keys.size();
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = (j + t * 7919) % n;
        got[t][i] = slots.slot_of(keys[i]);
        if (got[t][i] >= slots.max_slots()) {
          return;
        }
      }
    });
  });
  return got;
}

TEST(SharedSlots, EveryTaskSeesOneSlotPerKey) {
  std::mt19937_64 gen(5);
  std::vector<std::int64_t> keys = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};
  while (keys.size() < 10000) {
    keys.push_back(static_cast<std::int64_t>(gen()));
  }
  for (int threads : {1, 4, 16}) {
    gb::SharedSlots slots(keys.size() + keys.size() / 2);
    const auto got = look_up_concurrently(slots, keys, threads, 32);
    std::set<std::uint64_t> distinct;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint64_t s = got[0][i];
      ASSERT_LT(s, slots.size()) << "threads=" << threads;
      EXPECT_EQ(slots.key_of(s), keys[i]) << "threads=" << threads;
      for (const auto& task : got) {
        ASSERT_EQ(task[i], s) << "key " << keys[i] << " threads=" << threads;
      }
      distinct.insert(s);
    }
    EXPECT_EQ(distinct.size(), keys.size()) << "threads=" << threads;
    EXPECT_LE(slots.size(), slots.max_slots());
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

}  // namespace
