#include "platform/scratch.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace native::platform {
namespace {

constexpr std::size_t MIN_BOUND = std::size_t{64} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;
// Blocks from this size on sit on huge-page boundaries and are offered to
// the kernel for transparent huge pages.
constexpr std::size_t HUGE_MIN_BYTES = std::size_t{4} << 20;
constexpr std::size_t SMALL_GRANULE = std::size_t{64} << 10;

// Sits in the first cache line of every cached block; the caller's bytes
// follow it. Idle blocks are linked through it, most recently given back
// first, so the cache itself never allocates.
struct alignas(SCRATCH_ALIGNMENT) BlockHeader {
  std::size_t total;     // bytes of the whole allocation, header included
  std::size_t align;     // its alignment
  BlockHeader* newer;    // idle list links
  BlockHeader* older;

  std::size_t capacity() const { return total - sizeof(BlockHeader); }
  void* data() { return reinterpret_cast<unsigned char*>(this) + sizeof(BlockHeader); }
  static BlockHeader* of(void* data) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(data) - sizeof(BlockHeader));
  }
};
static_assert(sizeof(BlockHeader) == SCRATCH_ALIGNMENT);

std::size_t round_up(std::size_t n, std::size_t granule) {
  return (n + granule - 1) / granule * granule;
}

std::size_t physical_memory() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) {
    return 0;
  }
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

class Cache {
 public:
  std::size_t bound() const { return bound_; }

  std::size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

  // The smallest idle block that holds `bytes` without wasting more than
  // as much again, taken out of the list; null when there is none.
  BlockHeader* take(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    BlockHeader* best = nullptr;
    for (BlockHeader* b = newest_; b != nullptr; b = b->older) {
      const std::size_t cap = b->capacity();
      if (cap >= bytes && cap / 2 <= bytes && (best == nullptr || cap < best->capacity())) {
        best = b;
      }
    }
    if (best != nullptr) {
      unlink(best);
      held_ -= best->total;
    }
    return best;
  }

  // Keeps `block` as the most recent idle block, then frees the oldest ones
  // until the idle total is within the bound again.
  void give_back(BlockHeader* block) noexcept {
    if (block->total > bound_) {
      free_block(block);
      return;
    }
    BlockHeader* evicted = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block->newer = nullptr;
      block->older = newest_;
      if (newest_ != nullptr) {
        newest_->newer = block;
      } else {
        oldest_ = block;
      }
      newest_ = block;
      held_ += block->total;
      while (held_ > bound_) {
        evict_oldest(evicted);
      }
    }
    free_list(evicted);
  }

  // Frees the least recently given back idle blocks until at least `bytes`
  // of them are gone or none is left: room for a fresh block of that size.
  void free_idle(std::size_t bytes) noexcept {
    BlockHeader* evicted = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t freed = 0;
      while (freed < bytes && oldest_ != nullptr) {
        freed += oldest_->total;
        evict_oldest(evicted);
      }
    }
    free_list(evicted);
  }

  void trim() noexcept {
    BlockHeader* list = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list = newest_;
      newest_ = nullptr;
      oldest_ = nullptr;
      held_ = 0;
    }
    free_list(list);
  }

  static BlockHeader* allocate_block(std::size_t bytes) {
    const std::size_t need = bytes + sizeof(BlockHeader);
    if (need < bytes) {
      throw std::bad_alloc();
    }
    const bool huge = bytes >= HUGE_MIN_BYTES;
    const std::size_t total = round_up(need, huge ? HUGE_PAGE : SMALL_GRANULE);
    if (total < need) {
      throw std::bad_alloc();
    }
    const std::size_t align = huge ? HUGE_PAGE : SCRATCH_ALIGNMENT;
    void* p = ::operator new(total, std::align_val_t{align});
    if (huge) {
      // Advice only: without huge pages the block works the same.
      (void)::madvise(p, total, MADV_HUGEPAGE);
    }
    auto* header = ::new (p) BlockHeader{total, align, nullptr, nullptr};
    return header;
  }

  static void free_block(BlockHeader* block) noexcept {
    const std::size_t align = block->align;
    ::operator delete(static_cast<void*>(block), std::align_val_t{align});
  }

 private:
  // Takes the least recently given back idle block out of the list onto
  // `list` (linked through `older`), to be freed once the lock is released.
  // The caller holds the lock, and the list is not empty.
  void evict_oldest(BlockHeader*& list) {
    BlockHeader* victim = oldest_;
    unlink(victim);
    held_ -= victim->total;
    victim->older = list;
    list = victim;
  }

  static void free_list(BlockHeader* list) noexcept {
    while (list != nullptr) {
      BlockHeader* next = list->older;
      free_block(list);
      list = next;
    }
  }

  void unlink(BlockHeader* b) {
    if (b->newer != nullptr) {
      b->newer->older = b->older;
    } else {
      newest_ = b->older;
    }
    if (b->older != nullptr) {
      b->older->newer = b->newer;
    } else {
      oldest_ = b->newer;
    }
    b->newer = nullptr;
    b->older = nullptr;
  }

  std::mutex mutex_;
  std::size_t bound_ = std::max(MIN_BOUND, physical_memory() / 32);
  std::size_t held_ = 0;
  BlockHeader* newest_ = nullptr;
  BlockHeader* oldest_ = nullptr;
};

// Never destroyed: blocks may be given back by threads that outlive static
// destruction (pool workers, Python threads at exit).
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// The blocks a thread keeps, freed when it ends.
struct ThreadBlocks {
  void* block[THREAD_BLOCKS] = {};
  bool taken[THREAD_BLOCKS] = {};

  ThreadBlocks() = default;
  ThreadBlocks(const ThreadBlocks&) = delete;
  ThreadBlocks& operator=(const ThreadBlocks&) = delete;
  ~ThreadBlocks() {
    for (void* b : block) {
      if (b != nullptr) {
        ::operator delete(b, std::align_val_t{SCRATCH_ALIGNMENT});
      }
    }
  }
};

thread_local ThreadBlocks thread_blocks;

}  // namespace

TakenBlock take_thread_block(std::size_t bytes) {
  if (bytes <= THREAD_BLOCK_BYTES) {
    ThreadBlocks& mine = thread_blocks;
    for (std::size_t i = 0; i < THREAD_BLOCKS; ++i) {
      if (mine.taken[i]) {
        continue;
      }
      if (mine.block[i] == nullptr) {
        mine.block[i] = ::operator new(THREAD_BLOCK_BYTES, std::align_val_t{SCRATCH_ALIGNMENT});
      }
      mine.taken[i] = true;
      return {mine.block[i], i};
    }
  }
  return {::operator new(std::max<std::size_t>(bytes, 1), std::align_val_t{SCRATCH_ALIGNMENT}),
          THREAD_BLOCKS};
}

void give_back_thread_block(TakenBlock block) noexcept {
  if (block.kept < THREAD_BLOCKS) {
    thread_blocks.taken[block.kept] = false;
    return;
  }
  ::operator delete(block.data, std::align_val_t{SCRATCH_ALIGNMENT});
}

std::size_t scratch_cache_bound() noexcept { return cache().bound(); }

std::size_t scratch_cache_held() noexcept { return cache().held(); }

void scratch_cache_trim() noexcept { cache().trim(); }

void* scratch_acquire(std::size_t bytes) {
  if (bytes < SCRATCH_MIN_BYTES) {
    return ::operator new(std::max<std::size_t>(bytes, 1), std::align_val_t{SCRATCH_ALIGNMENT});
  }
  BlockHeader* block = cache().take(bytes);
  if (block == nullptr) {
    // A block the cache may keep once given back: the idle blocks make room
    // for it first. A larger one is never kept, and its call's other blocks
    // still find theirs.
    if (bytes <= cache().bound()) {
      cache().free_idle(bytes);
    }
    block = Cache::allocate_block(bytes);
  }
  return block->data();
}

void scratch_release(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) {
    return;
  }
  if (bytes < SCRATCH_MIN_BYTES) {
    ::operator delete(block, std::align_val_t{SCRATCH_ALIGNMENT});
    return;
  }
  cache().give_back(BlockHeader::of(block));
}

void scratch_release_tail(void* block, std::size_t bytes, std::size_t keep) noexcept {
  if (block == nullptr || bytes < SCRATCH_MIN_BYTES || keep >= bytes) {
    return;
  }
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(page_size);
  BlockHeader* header = BlockHeader::of(block);
  const auto start = reinterpret_cast<std::uintptr_t>(block) + keep;
  const auto end = reinterpret_cast<std::uintptr_t>(header) + header->total;
  const std::uintptr_t from = (start + page - 1) / page * page;
  const std::uintptr_t to = end / page * page;
  if (from < to) {
    // Advice only: when it fails the pages stay resident and nothing else
    // changes.
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

}  // namespace native::platform
