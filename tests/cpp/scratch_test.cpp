#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "platform/scratch.hpp"

namespace p = native::platform;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

void fill(void* block, std::size_t bytes, unsigned char tag) { std::memset(block, tag, bytes); }

bool holds(const void* block, std::size_t bytes, unsigned char tag) {
  const auto* b = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < bytes; i += 4093) {
    if (b[i] != tag) return false;
  }
  return b[bytes - 1] == tag;
}

}  // namespace

TEST(Scratch, BoundIsAtLeast64MiB) { EXPECT_GE(p::scratch_cache_bound(), 64 * MiB); }

TEST(Scratch, GivenBackBlockIsTakenAgainWithItsContents) {
  p::scratch_cache_trim();
  void* a = p::scratch_acquire(8 * MiB);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % p::SCRATCH_ALIGNMENT, 0u);
  fill(a, 8 * MiB, 0x5a);
  p::scratch_release(a, 8 * MiB);
  EXPECT_GE(p::scratch_cache_held(), 8 * MiB);
  // A somewhat smaller request takes the same block; a far smaller one does not.
  void* b = p::scratch_acquire(6 * MiB);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(holds(b, 6 * MiB, 0x5a));
  EXPECT_EQ(p::scratch_cache_held(), 0u);
  p::scratch_release(b, 6 * MiB);
  void* c = p::scratch_acquire(1 * MiB);
  EXPECT_NE(a, c);
  p::scratch_release(c, 1 * MiB);
  p::scratch_cache_trim();
  EXPECT_EQ(p::scratch_cache_held(), 0u);
}

TEST(Scratch, SmallBlocksAreNotKept) {
  p::scratch_cache_trim();
  for (std::size_t bytes : {std::size_t{1}, std::size_t{4096}, p::SCRATCH_MIN_BYTES - 1}) {
    void* a = p::scratch_acquire(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % p::SCRATCH_ALIGNMENT, 0u);
    fill(a, bytes, 1);
    p::scratch_release(a, bytes);
    EXPECT_EQ(p::scratch_cache_held(), 0u) << bytes;
  }
}

// However much is given back, what stays idle is within the bound: the
// oldest blocks make room, and a block beyond the bound is not kept at all.
TEST(Scratch, HeldMemoryStaysWithinTheBound) {
  p::scratch_cache_trim();
  const std::size_t bound = p::scratch_cache_bound();
  const std::size_t piece = bound / 3 + MiB;
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) {
    blocks.push_back(p::scratch_acquire(piece));
  }
  for (void* b : blocks) {
    p::scratch_release(b, piece);
    EXPECT_LE(p::scratch_cache_held(), bound);
  }
  EXPECT_GE(p::scratch_cache_held(), 2 * piece);
  // The newest two are kept: taking two again hands out blocks given back last.
  void* x = p::scratch_acquire(piece);
  void* y = p::scratch_acquire(piece);
  EXPECT_TRUE((x == blocks[4] && y == blocks[3]) || (x == blocks[3] && y == blocks[4]));
  p::scratch_release(x, piece);
  p::scratch_release(y, piece);

  const std::size_t before = p::scratch_cache_held();
  void* big = p::scratch_acquire(bound + MiB);
  p::scratch_release(big, bound + MiB);
  EXPECT_EQ(p::scratch_cache_held(), before);
  p::scratch_cache_trim();
}

// A request within the bound that no idle block serves frees the least
// recently given back idle blocks, at least its own size of them, before it
// takes fresh memory: idle blocks then do not add to the resident peak of a
// call that needs more. (A request beyond the bound leaves them: see above.)
TEST(Scratch, FreshBlockFirstFreesIdleBlocks) {
  p::scratch_cache_trim();
  void* older = p::scratch_acquire(8 * MiB);
  void* newer = p::scratch_acquire(8 * MiB);
  p::scratch_release(older, 8 * MiB);
  p::scratch_release(newer, 8 * MiB);
  const std::size_t both = p::scratch_cache_held();
  ASSERT_GE(both, 16 * MiB);

  // 1 MiB is far smaller than either idle block: only the older one goes.
  void* small = p::scratch_acquire(1 * MiB);
  EXPECT_EQ(p::scratch_cache_held(), both / 2);
  void* again = p::scratch_acquire(8 * MiB);
  EXPECT_EQ(again, newer);
  p::scratch_release(small, 1 * MiB);
  p::scratch_release(again, 8 * MiB);

  // 20 MiB is larger than every idle block: all of them go (1 + 8 < 20).
  ASSERT_GT(p::scratch_cache_held(), 8 * MiB);
  void* large = p::scratch_acquire(20 * MiB);
  EXPECT_EQ(p::scratch_cache_held(), 0u);
  p::scratch_release(large, 20 * MiB);
  EXPECT_GE(p::scratch_cache_held(), 20 * MiB);
  p::scratch_cache_trim();
}

TEST(Scratch, VectorTakesItsStorageFromTheCache) {
  p::scratch_cache_trim();
  const std::size_t n = (4 * MiB) / sizeof(std::uint64_t);
  const std::uint64_t* first = nullptr;
  {
    p::ScratchVector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i * 3;
    first = v.data();
  }
  EXPECT_GE(p::scratch_cache_held(), 4 * MiB);
  p::ScratchVector<std::uint64_t> w;
  w.resize(n);  // left unwritten: the block comes back as the last user left it
  EXPECT_EQ(w.data(), first);
  EXPECT_EQ(w[12345], 12345u * 3);
  p::ScratchVector<std::uint64_t> moved = std::move(w);
  EXPECT_EQ(moved.data(), first);
}

// Concurrent users never get one block at the same time, and the bound
// holds afterwards.
TEST(Scratch, ConcurrentUsersGetDistinctBlocks) {
  p::scratch_cache_trim();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        const std::size_t bytes = (std::size_t{1} << 18) + static_cast<std::size_t>((i * 7 + t) % 5) * MiB;
        void* b = p::scratch_acquire(bytes);
        const auto tag = static_cast<unsigned char>(t * 16 + i % 16);
        fill(b, bytes, tag);
        std::this_thread::yield();
        if (!holds(b, bytes, tag)) ++failures[t];
        p::scratch_release(b, bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_LE(p::scratch_cache_held(), p::scratch_cache_bound());
  p::scratch_cache_trim();
}

// A block that leaves the call keeps its first bytes and gives the pages
// beyond them back: they are no longer resident and read as zeros. Taken
// out of the cache it is no longer idle; given back it is again, its
// whole size counted and the bound kept.
TEST(Scratch, ReleasedTailIsGivenBackToTheSystem) {
  p::scratch_cache_trim();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A reused block twice the size of a later request: the tail rule matters
  // most there.
  void* warm = p::scratch_acquire(16 * MiB);
  fill(warm, 16 * MiB, 0x77);
  p::scratch_release(warm, 16 * MiB);
  p::ScratchVector<std::uint64_t> v;
  v.resize(10 * MiB / sizeof(std::uint64_t));
  ASSERT_EQ(static_cast<void*>(v.data()), warm);
  EXPECT_EQ(p::scratch_cache_held(), 0u);
  const std::size_t keep = 3 * MiB + 100;
  v.resize(keep / sizeof(std::uint64_t));
  p::scratch_release_tail(v);
  const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
  EXPECT_TRUE(holds(bytes, keep - 8, 0x77));
  const auto tail = (reinterpret_cast<std::uintptr_t>(bytes) + keep + page - 1) / page * page;
  const std::size_t tail_bytes = 10 * MiB - (tail - reinterpret_cast<std::uintptr_t>(bytes));
  // One entry per page the range touches, its last page partly included.
  std::vector<unsigned char> resident((tail_bytes + page - 1) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(tail), tail_bytes, resident.data()), 0);
  std::size_t still = 0;
  for (unsigned char r : resident) still += r & 1;
  EXPECT_EQ(still, 0u);
  EXPECT_TRUE(holds(reinterpret_cast<const void*>(tail), tail_bytes, 0));
  v = p::ScratchVector<std::uint64_t>();
  EXPECT_GE(p::scratch_cache_held(), 16 * MiB);
  EXPECT_LE(p::scratch_cache_held(), p::scratch_cache_bound());
  // Small blocks are plain allocations, left as they are.
  void* small = p::scratch_acquire(4096);
  fill(small, 4096, 3);
  p::scratch_release_tail(small, 4096, 10);
  EXPECT_TRUE(holds(small, 4096, 3));
  p::scratch_release(small, 4096);
  p::scratch_cache_trim();
}

#ifndef NATIVE_SANITIZED
TEST(Scratch, ImpossibleSizesThrowBadAlloc) {
  EXPECT_THROW((void)p::scratch_acquire(std::size_t{1} << 62), std::bad_alloc);
  EXPECT_THROW((void)p::scratch_acquire(~std::size_t{0} - 8), std::bad_alloc);
  p::ScratchVector<std::uint64_t> v;
  EXPECT_THROW(v.resize(std::size_t{1} << 58), std::bad_alloc);
}
#endif

// A thread's small blocks come back to it: one taken after another was
// given back is the same block, two taken at once are distinct, and a
// request beyond what the thread keeps (too large, or while its blocks are
// all taken) gets a block of its own. Another thread keeps its own blocks.
TEST(Scratch, ThreadBlocksAreKeptByTheirThread) {
  const auto aligned = [](const void* b) {
    return reinterpret_cast<std::uintptr_t>(b) % p::SCRATCH_ALIGNMENT == 0;
  };
  const void* first = nullptr;
  {
    p::ThreadBlock a(1000);
    first = a.data();
    EXPECT_TRUE(aligned(first));
    fill(a.data(), 1000, 7);
  }
  {
    p::ThreadBlock again(p::THREAD_BLOCK_BYTES);
    EXPECT_EQ(again.data(), first);
    fill(again.data(), p::THREAD_BLOCK_BYTES, 8);
  }
  {
    static_assert(p::THREAD_BLOCKS == 2);
    p::ThreadBlock a(64);
    p::ThreadBlock b(64);
    p::ThreadBlock c(64);
    p::ThreadBlock large(p::THREAD_BLOCK_BYTES + 1);
    const std::vector<const void*> all{a.data(), b.data(), c.data(), large.data()};
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(aligned(all[i]));
      for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
    }
    EXPECT_EQ(a.data(), first);
    fill(large.data(), p::THREAD_BLOCK_BYTES + 1, 9);
    fill(c.data(), 64, 10);
    const void* other = nullptr;
    std::thread([&] {
      p::ThreadBlock theirs(64);
      other = theirs.data();
      fill(theirs.data(), 64, 11);
    }).join();
    EXPECT_NE(other, a.data());
    EXPECT_NE(other, b.data());
    EXPECT_TRUE(holds(c.data(), 64, 10));
  }
}
