#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/hash_map.hpp"
#include "platform/pool.hpp"

namespace p = native::platform;

TEST(Format, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(p::format_message("Key column {} has length {}, expected {}", 2, 5u, -1),
            "Key column 2 has length 5, expected -1");
  EXPECT_EQ(p::format_message("no args {}"), "no args {}");
  EXPECT_EQ(p::format_message("{} and {}", std::string("a")), "a and {}");
}

TEST(Pool, ThreadCountFollowsTheCallersArena) {
  EXPECT_GE(p::thread_count(), 1u);
  EXPECT_EQ(p::thread_count(), static_cast<std::size_t>(p::process_pool().max_concurrency()));
  for (int n : {1, 2, 5}) {
    tbb::task_arena arena(n);
    std::size_t seen = 0;
    arena.execute([&] { seen = p::thread_count(); });
    EXPECT_EQ(seen, static_cast<std::size_t>(n));
  }
}

TEST(Pool, UsableProcessorsHonoursAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(p::usable_processors(), static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_GE(p::usable_processors(), 1u);
}

TEST(Pool, CollectExactlyFillsEverySlotInPlace) {
  for (const p::Split split : {p::Split::Dynamic, p::Split::SameShares}) {
    for (int threads : {1, 2, 8}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        auto out = p::collect_exactly(
            1024, [](std::size_t i) { return std::vector<int>(i % 7, int(i)); }, split);
        ASSERT_EQ(out.size(), 1024u);
        for (std::size_t i = 0; i < out.size(); ++i) {
          ASSERT_EQ(out[i].size(), i % 7);
        }
        EXPECT_TRUE(p::collect_exactly(0, [](std::size_t) { return 1; }, split).empty());
      });
    }
  }
}

// Fewer, as many and more blocks than threads, and a range not starting at
// zero: each index once.
TEST(Pool, ForEachBlockTakesEveryIndexOnce) {
  for (int threads : {1, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (const std::size_t n : {1u, 2u, 3u, 16u, 61u, 1000u}) {
        std::vector<std::atomic<int>> hits(n + 5);
        p::parallel_for_each_block(5, n + 5, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < hits.size(); ++i) {
          ASSERT_EQ(hits[i].load(), i < 5 ? 0 : 1) << "n=" << n << " threads=" << threads;
        }
      }
    });
  }
  EXPECT_THROW(p::parallel_for_each_block(0, 100,
                                          [](std::size_t i) {
                                            if (i == 57) throw std::bad_alloc();
                                          }),
               std::bad_alloc);
}

// With fewer blocks than threads every thread stays in the pass until the
// last block is done. A thread takes another's share when its owner has not
// come to it: here the arena's other threads are held up in tasks of their
// own, and the one free thread must run every block, not wait for them.
TEST(Pool, ForEachBlockGoesOnWithoutTheArenasOtherThreads) {
  tbb::task_arena arena(4);
  arena.execute([&] {
    std::atomic<bool> released{false};
    std::atomic<int> blocked{0};
    std::vector<std::atomic<int>> hits(3);
    p::parallel_for_each_index(0, 4, [&](std::size_t task) {
      if (task != 0) {
        blocked.fetch_add(1);
        while (!released.load()) {
          std::this_thread::yield();
        }
        return;
      }
      p::parallel_for_each_block(0, 3, [&](std::size_t i) { hits[i].fetch_add(1); });
      released.store(true);
    });
    for (const auto& h : hits) {
      EXPECT_EQ(h.load(), 1);
    }
  });
}

// With more blocks than threads, a thread held up in its share does not
// hold up the pass: the other threads take the rest of that share. Here the
// block that starts share 0 waits until the rest of share 0 is done, which
// only the other threads can run while it waits (a deadline, far beyond
// what the pass needs, turns a pass that never steals into a failure).
TEST(Pool, ForEachBlockTakesTheRestOfAHeldUpShare) {
  for (int threads : {2, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      constexpr std::size_t PER_SHARE = 10;
      const std::size_t n = PER_SHARE * static_cast<std::size_t>(threads);
      std::vector<std::atomic<int>> hits(n);
      std::atomic<bool> gave_up{false};
      p::parallel_for_each_block(0, n, [&](std::size_t i) {
        if (i == 0) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          for (std::size_t j = 1; j < PER_SHARE && !gave_up.load(); ++j) {
            while (hits[j].load() == 0 && !gave_up.load()) {
              if (std::chrono::steady_clock::now() > deadline) {
                gave_up.store(true);
              }
              std::this_thread::yield();
            }
          }
        }
        hits[i].fetch_add(1);
      });
      EXPECT_FALSE(gave_up.load()) << "threads=" << threads;
      for (const auto& h : hits) {
        EXPECT_EQ(h.load(), 1) << "threads=" << threads;
      }
    });
  }
}

// An exception from one block of a pass of fewer blocks than threads ends
// the pass (no thread waits for the failed block) and reaches the caller.
TEST(Pool, ForEachBlockOfFewBlocksRethrows) {
  for (int threads : {2, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      std::atomic<int> ran{0};
      EXPECT_THROW(p::parallel_for_each_block(0, 3,
                                              [&](std::size_t i) {
                                                ran.fetch_add(1);
                                                if (i == 1) throw std::bad_alloc();
                                              }),
                   std::bad_alloc);
      EXPECT_GE(ran.load(), 1);
      EXPECT_LE(ran.load(), 3);
    });
  }
}

TEST(Pool, OrderedFoldReduceJoinsLaterRangesOnTheRight) {
  // Concatenation is not commutative: any join of an earlier range on the
  // right, or any fold out of order, breaks the sequence.
  for (int threads : {1, 2, 3, 16}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (std::size_t n : {0u, 1u, 2u, 3u, 100u, 10007u}) {
        auto got = p::ordered_fold_reduce<std::vector<std::size_t>>(
            0, n, [] { return std::vector<std::size_t>(); },
            [](std::vector<std::size_t>& acc, std::size_t lo, std::size_t hi) {
              for (std::size_t i = lo; i < hi; ++i) acc.push_back(i);
            },
            [](std::vector<std::size_t>& left, std::vector<std::size_t>&& right) {
              left.insert(left.end(), right.begin(), right.end());
            });
        std::vector<std::size_t> want(n);
        std::iota(want.begin(), want.end(), 0u);
        ASSERT_EQ(got, want) << "n=" << n << " threads=" << threads;
      }
    });
  }
}

TEST(Pool, ExceptionsReachTheCaller) {
  EXPECT_THROW(p::parallel_for_each_index(0, 100,
                                          [](std::size_t i) {
                                            if (i == 57) throw std::bad_alloc();
                                          }),
               std::bad_alloc);
}

// A thread outside every arena (the test's main thread, or one of its own)
// runs its passes with the pool's kept threads, and stays outside: oneTBB
// keeps such a thread in an implicit arena of its own after its first
// pass, which must not count as being inside one.
TEST(Pool, AThreadOutsideTheArenaStaysOutsideAfterItsPasses) {
  std::thread outside([] {
    EXPECT_FALSE(p::inside_arena());
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<std::atomic<int>> hits(100);
      p::parallel_for_each_index(0, 100, [&](std::size_t i) { hits[i].fetch_add(1); });
      p::parallel_for_each_block(0, 100, [&](std::size_t i) { hits[i].fetch_add(1); });
      for (const auto& h : hits) {
        ASSERT_EQ(h.load(), 2);
      }
      EXPECT_FALSE(p::inside_arena()) << "pass " << pass;
      EXPECT_EQ(p::thread_count(), static_cast<std::size_t>(p::process_pool().max_concurrency()));
    }
  });
  outside.join();
}

// Ranges cover [begin, end) once, each at least the grain long unless the
// whole range is shorter, both ways a range pass runs: on the kept threads
// (from this thread), and on oneTBB (from inside another pass).
TEST(Pool, ForRangesCoversTheRangeInPiecesOfAtLeastTheGrain) {
  const auto check = [](std::size_t n, std::size_t grain) {
    std::vector<std::atomic<int>> hits(n + 2);
    std::atomic<std::size_t> short_pieces{0};
    p::parallel_for_ranges(2, n + 2, grain, [&](std::size_t lo, std::size_t hi) {
      ASSERT_LT(lo, hi);
      if (hi - lo < grain) {
        short_pieces.fetch_add(1);
      }
      for (std::size_t i = lo; i < hi; ++i) {
        hits[i].fetch_add(1);
      }
    });
    for (std::size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].load(), i < 2 ? 0 : 1) << "n=" << n << " grain=" << grain;
    }
    EXPECT_EQ(short_pieces.load(), n < grain ? 1u : 0u) << "n=" << n << " grain=" << grain;
  };
  for (const std::size_t n : {1u, 7u, 64u, 1000u, 100003u}) {
    for (const std::size_t grain : {1u, 3u, 64u, 5000u}) {
      check(n, grain);
      p::parallel_for_each_index(0, 2, [&](std::size_t) { check(n, grain); });
    }
  }
}

// Passes inside passes, and an exception from a pass, from threads outside
// the arena, several at once: one of them runs its passes with the kept
// threads, the others on oneTBB, and every pass gives each index once.
TEST(Pool, PassesFromThreadsAtOnceNestedAndFailing) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        const std::size_t outer = 1 + static_cast<std::size_t>(round + c) % 17;
        std::vector<std::atomic<int>> hits(outer * 5);
        p::parallel_for_each_index(0, outer, [&](std::size_t i) {
          p::parallel_for_each_block(0, 5, [&](std::size_t j) { hits[i * 5 + j].fetch_add(1); });
        });
        for (const auto& h : hits) {
          wrong.fetch_add(h.load() != 1 ? 1 : 0);
        }
        bool thrown = false;
        try {
          p::parallel_for_each_block(0, outer, [&](std::size_t i) {
            if (i + 1 == outer) throw std::bad_alloc();
          });
        } catch (const std::bad_alloc&) {
          thrown = true;
        }
        wrong.fetch_add(thrown ? 0 : 1);
      }
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HashMap, SeedBlockIsOneBlockForAllThreads) {
  const auto* mine = &p::hash_seeds();
  std::vector<const std::array<std::uint64_t, 8>*> seen(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) ts.emplace_back([&, t] { seen[t] = &p::hash_seeds(); });
  for (auto& t : ts) t.join();
  for (auto* s : seen) EXPECT_EQ(s, mine);
}

TEST(HashMap, EveryMapGetsAFreshSeed) {
  std::set<std::uint64_t> mixes;
  for (int i = 0; i < 100; ++i) mixes.insert(p::next_map_seed().mix);
  EXPECT_EQ(mixes.size(), 100u);
  auto a = p::make_hash_map<std::int64_t, int>();
  auto b = p::make_hash_map<std::int64_t, int>();
  EXPECT_NE(a.hash_function()(42), b.hash_function()(42));
  for (std::int64_t k = -1000; k < 1000; ++k) a[k] = static_cast<int>(k);
  EXPECT_EQ(a.size(), 2000u);
  EXPECT_EQ(a.at(-7), -7);
}

TEST(HashMap, FoldMultiplyIsLowXorHigh) {
  EXPECT_EQ(p::fold_multiply(0, 12345), 0u);
  EXPECT_EQ(p::fold_multiply(1, 0x5851f42d4c957f2dULL), 0x5851f42d4c957f2dULL);
  // 2^63 * 4 = 2^65: low word 0, high word 2.
  EXPECT_EQ(p::fold_multiply(1ULL << 63, 4), 2u);
  EXPECT_EQ(p::fold_multiply(~0ULL, ~0ULL), (1ULL) ^ (~0ULL - 1));
}
