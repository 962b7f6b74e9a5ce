// Values scattered to their slots' places in a large buffer, through a
// buffer of LINES cache lines per slot.
//
// A scatter into a buffer larger than the caches makes the processor read
// every destination line from memory before it writes it (a store to a
// line it does not own), so each byte written costs two of memory traffic.
// Here each slot's values first gather in a small buffer that stays in
// cache; full lines go out with non-temporal stores, which write it
// without reading it. Lines the place of a slot only partly covers (its
// first and last) are written with plain stores, since their other bytes
// belong to other slots or other tasks.
//
// Each value lands at the index it would get from a plain scatter: the
// buffer only changes how it gets there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/scratch.hpp"
#include "platform/stream_store.hpp"

namespace native::groupby {

// Each slot's buffer holds LINES cache lines, written out together once
// full: a slot's values fill them in turn, so the test that decides a write
// is taken once per LINES lines, and with rows of random slots it is
// mispredicted about that often (LINES 4 over keys 1..100: the f64
// product over 10^7 rows 2.8 -> 2.0 ms, over 10^8 rows 26 -> 20 ms).
template <class V, std::size_t LINES = 1>
class LineScatter {
 public:
  static constexpr std::size_t LINE_BYTES = platform::CACHE_LINE_BYTES * LINES;
  static constexpr std::size_t PER_LINE = LINE_BYTES / sizeof(V);
  static_assert(LINE_BYTES % sizeof(V) == 0 && PER_LINE >= 2);
  static_assert((LINES & (LINES - 1)) == 0);

  // Slot s's values go to dst[cursor[s]], dst[cursor[s] + 1], ... in the
  // order they are put; `cursor` is advanced as they are. `dst` must be
  // aligned to sizeof(V). Allocation failure throws std::bad_alloc.
  LineScatter(V* dst, std::uint64_t* cursor, std::size_t slots)
      : dst_(dst),
        cursor_(cursor),
        slots_(slots),
        block_(slots * (sizeof(Line) + sizeof(std::uint64_t))),
        lines_(static_cast<Line*>(block_.data())),
        start_(reinterpret_cast<std::uint64_t*>(lines_ + slots)),
        phase_((reinterpret_cast<std::uintptr_t>(dst) / sizeof(V)) & (PER_LINE - 1)) {
    std::copy_n(cursor, slots, start_);
  }
  LineScatter(const LineScatter&) = delete;
  LineScatter& operator=(const LineScatter&) = delete;

  // Always inlined: left as a call in the median's scatter (whose loop
  // tests each value for NaN first), it cost a call per row.
  [[gnu::always_inline]] void put(std::size_t s, V x) {
    const std::uint64_t c = cursor_[s]++;
    const std::size_t at = (c + phase_) & (PER_LINE - 1);
    lines_[s].v[at] = x;
    if (at == PER_LINE - 1) [[unlikely]] {
      write_line(s, c + 1);
    }
  }

  // Writes what the line buffers still hold and orders the non-temporal
  // stores before whatever the task does next (the stores are weakly
  // ordered: another task reads the buffer after this one is done).
  void finish() {
    for (std::size_t s = 0; s < slots_; ++s) {
      // The values put since the last line boundary, none of them before
      // the slot's place.
      const std::uint64_t c = cursor_[s];
      const std::uint64_t pending =
          std::min<std::uint64_t>((c + phase_) & (PER_LINE - 1), c - start_[s]);
      copy_part(s, c - pending, c);
    }
    platform::stream_fence();
  }

 private:
  // On a cache line, as the non-temporal stores read it.
  struct alignas(platform::CACHE_LINE_BYTES) Line {
    V v[PER_LINE];
  };
  static_assert(sizeof(Line) == LINE_BYTES && alignof(Line) <= platform::SCRATCH_ALIGNMENT);

  // The line that ends at index hi (on a line boundary): whole, or from the
  // start of the slot's place when that lies within it.
  void write_line(std::size_t s, std::uint64_t hi) {
    if (hi - start_[s] < PER_LINE) [[unlikely]] {
      copy_part(s, start_[s], hi);
      return;
    }
    constexpr std::size_t PER_CACHE_LINE = PER_LINE / LINES;
    for (std::size_t i = 0; i < LINES; ++i) {
      platform::stream_line(lines_[s].v + i * PER_CACHE_LINE,
                            dst_ + (hi - PER_LINE) + i * PER_CACHE_LINE);
    }
  }

  // Indices [lo, hi) of one line, from its buffer, with plain stores.
  void copy_part(std::size_t s, std::uint64_t lo, std::uint64_t hi) {
    for (std::uint64_t i = lo; i < hi; ++i) {
      dst_[i] = lines_[s].v[(i + phase_) & (PER_LINE - 1)];
    }
  }

  V* dst_;
  std::uint64_t* cursor_;
  std::size_t slots_;
  // Each slot's line buffer, then its first index, in one block the thread
  // keeps for its next scatter: a fresh allocation per task faulted its
  // pages in again on every call. A buffer is only read where it was
  // written since its last line went out.
  platform::ThreadBlock block_;
  Line* lines_;
  std::uint64_t* start_;
  std::size_t phase_;
};

}  // namespace native::groupby
