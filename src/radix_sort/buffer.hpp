// Vectors whose elements are left uninitialised on resize.
//
// Index buffers, partition layouts and sort scratch are written in full by
// parallel passes right after they are sized. A plain std::vector would
// zero-fill them first, on one thread, touching every page serially; with
// this allocator the pages are first touched by the parallel writers.
//
// Large buffers are placed on 2 MiB boundaries and offered to the kernel
// for transparent huge pages: a fresh buffer of hundreds of megabytes then
// takes a few hundred page faults instead of a few hundred thousand, which
// otherwise dominate a pass that touches each page only once.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/pool.hpp"

namespace native {

template <class T>
struct DefaultInitAllocator {
  using value_type = T;

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  static constexpr std::size_t LINE = 64;
  static constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;
  static constexpr std::size_t HUGE_MIN_BYTES = std::size_t{4} << 20;

  // Every buffer starts on a cache line (the partition scatter writes whole
  // lines); large ones on a huge-page boundary.
  static std::size_t alignment(std::size_t n) noexcept {
    return n >= HUGE_MIN_BYTES / sizeof(T) ? HUGE_PAGE : LINE;
  }

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    const std::size_t align = alignment(n);
    void* p = ::operator new(n * sizeof(T), std::align_val_t{align});
    if (align == HUGE_PAGE) {
      // Advice only: without huge pages the buffer works the same.
      (void)::madvise(p, n * sizeof(T), MADV_HUGEPAGE);
    }
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    ::operator delete(p, std::align_val_t{alignment(n)});
  }

  // Value-initialisation without arguments becomes default-initialisation,
  // which leaves trivial types unwritten.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

// Sizes a plain std::vector to n elements that the caller then overwrites
// in full. Its zero-fill cannot be skipped, but the costly part of it, the
// first touch of every fresh page, can be moved off the calling thread: the
// reserved storage is offered for huge pages and touched by parallel tasks,
// so that the zero-fill runs over resident memory.
template <class T>
void resize_for_overwrite(std::vector<T>& v, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr std::size_t PARALLEL_TOUCH_MIN_BYTES = std::size_t{1} << 22;
  if (n * sizeof(T) >= PARALLEL_TOUCH_MIN_BYTES && v.capacity() < n) {
    v.reserve(n);
    auto* storage = reinterpret_cast<unsigned char*>(v.data());
    const std::size_t bytes = n * sizeof(T);
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(storage) + HUGE_PAGE - 1) &
                                 ~(HUGE_PAGE - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(storage) + bytes) & ~(HUGE_PAGE - 1);
    if (begin < end) {
      // Advice only: without huge pages the buffer works the same.
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    platform::parallel_for_ranges(0, bytes, std::size_t{1} << 20,
                                  [storage](std::size_t lo, std::size_t hi) {
                                    std::memset(storage + lo, 0, hi - lo);
                                  });
  }
  v.resize(n);
}

}  // namespace native
