// Helpers of the shared slot table tests: concurrent lookups as the folds
// make them, and the check that every key got one slot.
#pragma once

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <set>
#include <vector>

#include "groupby/slots.hpp"

namespace slots_test {

namespace gb = native::groupby;

inline constexpr std::uint64_t NOT_LOOKED_UP = ~std::uint64_t{0};

// `tasks` tasks each look up every key of `keys` (each starting at another
// place), and record the slot each one got. A task stops at its first
// refusal, as the folds do (the table's room beyond its slots is for one
// refused key per task).
inline std::vector<std::vector<std::uint64_t>> look_up_concurrently(
    gb::SharedSlots& slots, const std::vector<std::int64_t>& keys, int threads, std::size_t tasks) {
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

// Every key got one slot, the same in every task that looked it up, and the
// slot gives the key back.
inline void expect_one_slot_per_key(const gb::SharedSlots& slots,
                                    const std::vector<std::int64_t>& keys,
                                    const std::vector<std::vector<std::uint64_t>>& got,
                                    int threads) {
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

}  // namespace slots_test
