// Software prefetch of the columns a row loop streams through.
//
// A loop that does more per row than a plain read (a slot lookup, a state
// update, an occurrence mark) keeps fewer of its rows in flight, and the
// hardware prefetchers alone then leave it waiting on memory for much of its
// time: on a 15-core machine, a few-key count over 10^8 rows took 22 ms
// without these hints and 14 ms with them, against 13 ms for a plain read of
// the same bytes. A hint never faults, so it may point past a column's end;
// the address is formed as an integer, so no pointer leaves its array.
#pragma once

#include <cstddef>
#include <cstdint>

namespace native::platform {

// How far ahead of the current row a loop asks for its columns: a page, far
// enough to cover the memory latency at a few nanoseconds a row, near enough
// that the lines are still in the cache when the loop comes to them.
inline constexpr std::size_t PREFETCH_AHEAD_BYTES = 4096;

// Asks for the line PREFETCH_AHEAD_BYTES beyond `at`.
template <class T>
inline void prefetch_ahead(const T* at) noexcept {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(at) +
                                                   PREFETCH_AHEAD_BYTES));
}

}  // namespace native::platform
