// Reusable scratch memory.
//
// A fresh page handed over by the kernel is zeroed first, on the thread that
// touches it; for a pass that writes a large buffer once and reads it once,
// that zeroing can cost as much as the pass itself. Large scratch blocks are
// therefore not returned to the system when a call is done with them but
// kept, resident, in one process-wide cache from which the next call takes
// them again.
//
// The cache is bounded: the idle blocks it keeps never add up to more than
// scratch_cache_bound() bytes (the larger of 64 MiB and 1/32 of physical
// memory). A block given back beyond the bound pushes the least recently
// given back blocks out, and a block larger than the bound is freed at once.
// A request within the bound that no idle block serves first frees the least
// recently given back idle blocks, at least as many bytes as it asks for, so
// that the idle blocks do not add to the resident peak of a call that needs
// fresh memory.
// Blocks below SCRATCH_MIN_BYTES are plain allocations. All functions are
// thread-safe; allocation failure throws std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace native::platform {

// Requests from this size on go through the cache.
inline constexpr std::size_t SCRATCH_MIN_BYTES = std::size_t{1} << 18;

// Every block starts on a cache line.
inline constexpr std::size_t SCRATCH_ALIGNMENT = 64;

// The most bytes the cache keeps idle.
std::size_t scratch_cache_bound() noexcept;

// The bytes the cache keeps idle right now (at most the bound).
std::size_t scratch_cache_held() noexcept;

// Frees every idle block.
void scratch_cache_trim() noexcept;

// A block of at least `bytes` bytes, aligned to SCRATCH_ALIGNMENT, with
// unspecified contents (a reused block keeps what its last user wrote).
// Throws std::bad_alloc when no memory is left.
void* scratch_acquire(std::size_t bytes);

// Gives back a block of scratch_acquire(bytes) with the same `bytes`.
void scratch_release(void* block, std::size_t bytes) noexcept;

// For a block that leaves the call (a result array the caller keeps until it
// is dropped, then scratch_release): a block of scratch_acquire(bytes) whose
// first `keep` bytes stay in use gives the whole pages beyond them (up to the
// end of its allocation, which a reused block may have up to twice the
// request) back to the system, so that its holder pins no more memory than
// it uses. Those pages read as zeros afterwards. Blocks below
// SCRATCH_MIN_BYTES are left as they are.
void scratch_release_tail(void* block, std::size_t bytes, std::size_t keep) noexcept;

// A small block kept by the thread that takes it from one use to the next.
// Small buffers that a pass takes and gives back on every call (line
// buffers of a few KiB per task) would otherwise come from the allocator,
// which hands the free top of a thread's heap back to the system, so that
// the next call faults those pages in again: hundreds of faults in a
// 10^6-row call over 15 threads. Each thread keeps THREAD_BLOCKS blocks of
// THREAD_BLOCK_BYTES, allocated on its first use of each; a larger request,
// or one while all of the thread's blocks are taken, gets a block of its
// own, freed with the ThreadBlock. Contents are unspecified. A ThreadBlock
// is destroyed on the thread that made it (a local of one task). Allocation
// failure throws std::bad_alloc.
inline constexpr std::size_t THREAD_BLOCK_BYTES = std::size_t{64} << 10;
inline constexpr std::size_t THREAD_BLOCKS = 2;

// A block as the thread hands it out: `kept` is the index of the thread's
// block, THREAD_BLOCKS for one of its own.
struct TakenBlock {
  void* data;
  std::size_t kept;
};
TakenBlock take_thread_block(std::size_t bytes);
void give_back_thread_block(TakenBlock block) noexcept;

// Its calls take and give back plain values, so that the object holding a
// ThreadBlock does not escape to them and keeps its fields in registers
// (a row loop over a LineScatter otherwise reloads them on every row).
class ThreadBlock {
 public:
  explicit ThreadBlock(std::size_t bytes) : block_(take_thread_block(bytes)) {}
  ~ThreadBlock() { give_back_thread_block(block_); }
  ThreadBlock(const ThreadBlock&) = delete;
  ThreadBlock& operator=(const ThreadBlock&) = delete;

  // At least the bytes asked for, aligned to SCRATCH_ALIGNMENT.
  void* data() const noexcept { return block_.data; }

 private:
  TakenBlock block_;
};

// A scratch block of n T's, unwritten (T trivially destructible), given
// back when it goes out of scope.
template <class T>
struct ScratchArray {
  T* data = nullptr;
  std::size_t bytes = 0;

  explicit ScratchArray(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= SCRATCH_ALIGNMENT);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_alloc();
    }
    bytes = std::max<std::size_t>(n * sizeof(T), 1);
    data = static_cast<T*>(scratch_acquire(bytes));
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ~ScratchArray() { scratch_release(data, bytes); }
  T& operator[](std::size_t i) const noexcept { return data[i]; }
};

// Allocator whose storage comes from the scratch cache and whose
// value-initialisation leaves trivial elements unwritten (as a resize of a
// buffer that is written in full right after).
template <class T>
struct ScratchAllocator {
  using value_type = T;

  ScratchAllocator() noexcept = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= SCRATCH_ALIGNMENT);
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(scratch_acquire(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { scratch_release(p, n * sizeof(T)); }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const ScratchAllocator&, const ScratchAllocator<U>&) noexcept {
    return true;
  }
};

// A vector of scratch storage: elements left unwritten on resize, storage
// taken from and given back to the cache.
template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

// scratch_release_tail of a vector's storage beyond its size.
template <class T>
void scratch_release_tail(ScratchVector<T>& v) noexcept {
  scratch_release_tail(v.data(), v.capacity() * sizeof(T), v.size() * sizeof(T));
}

}  // namespace native::platform
