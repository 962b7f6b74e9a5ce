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
#include <type_traits>

#include "platform/fatal.hpp"
#include "platform/scratch.hpp"
#include "platform/stream_store.hpp"

namespace native::groupby {

// Each slot's buffer holds LINES cache lines, written out together once
// full: a slot's values fill them in turn, so the test that decides a write
// is taken once per LINES lines, and with rows of random slots it is
// mispredicted about that often (LINES 4 over keys 1..100: the f64
// product over 10^7 rows 2.8 -> 2.0 ms, over 10^8 rows 26 -> 20 ms).
//
// With a Tag type, each value comes with a tag that goes to the same index
// of a second buffer (the owner lists' slots beside their values), through
// a tag line beside each slot's value lines: one cursor and one test of a
// full line per value for both buffers, where a scatter of each kept two.
template <class V, std::size_t LINES = 1, class Tag = void>
class LineScatter {
  static constexpr bool TAGGED = !std::is_void_v<Tag>;
  // The tags' type (a stand-in without tags).
  using TagT = std::conditional_t<TAGGED, Tag, char>;

 public:
  static constexpr std::size_t LINE_BYTES = platform::CACHE_LINE_BYTES * LINES;
  static constexpr std::size_t PER_LINE = LINE_BYTES / sizeof(V);
  static_assert(LINE_BYTES % sizeof(V) == 0 && PER_LINE >= 2);
  static_assert((LINES & (LINES - 1)) == 0);

  // Slot s's values go to dst[cursor[s]], dst[cursor[s] + 1], ... in the
  // order they are put; `cursor` is advanced as they are. `dst` must be
  // aligned to sizeof(V). Allocation failure throws std::bad_alloc.
  LineScatter(V* dst, std::uint64_t* cursor, std::size_t slots)
    requires(!TAGGED)
      : LineScatter(dst, nullptr, cursor, slots) {}

  // The same, each value's tag to the same index of `tag_dst`, whose
  // lines must start at the same indices as those of `dst`.
  LineScatter(V* dst, TagT* tag_dst, std::uint64_t* cursor, std::size_t slots)
      : dst_(dst),
        tag_dst_(tag_dst),
        cursor_(cursor),
        slots_(slots),
        block_(slots * (sizeof(Line) + sizeof(std::uint64_t))),
        lines_(static_cast<Line*>(block_.data())),
        start_(reinterpret_cast<std::uint64_t*>(lines_ + slots)),
        phase_(phase_of(dst)) {
    if constexpr (TAGGED) {
      platform::check_invariant(phase_of(tag_dst) == phase_,
                                "tag lines that do not start with the value lines");
    }
    std::copy_n(cursor, slots, start_);
  }
  LineScatter(const LineScatter&) = delete;
  LineScatter& operator=(const LineScatter&) = delete;

  // Always inlined: left as a call in the median's scatter (whose loop
  // tests each value for NaN first), it cost a call per row.
  [[gnu::always_inline]] void put(std::size_t s, V x)
    requires(!TAGGED)
  {
    const std::size_t at = next_index(s);
    lines_[s].v[at] = x;
    if (at == PER_LINE - 1) [[unlikely]] {
      write_line(lines_[s], dst_, tag_dst_, start_[s], cursor_[s], phase_);
    }
  }
  [[gnu::always_inline]] void put(std::size_t s, V x, TagT tag)
    requires TAGGED
  {
    const std::size_t at = next_index(s);
    lines_[s].v[at] = x;
    lines_[s].tag[at] = tag;
    if (at == PER_LINE - 1) [[unlikely]] {
      write_line(lines_[s], dst_, tag_dst_, start_[s], cursor_[s], phase_);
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
      copy_part(lines_[s], dst_, tag_dst_, c - pending, c, phase_);
    }
    platform::stream_fence();
  }

 private:
  struct Untagged {
    V v[PER_LINE];
  };
  struct Tagged {
    V v[PER_LINE];
    TagT tag[PER_LINE];
  };
  // On cache lines, as the non-temporal stores read them: the values'
  // lines, then the tags'.
  struct alignas(platform::CACHE_LINE_BYTES) Line : std::conditional_t<TAGGED, Tagged, Untagged> {};
  static constexpr std::size_t TAG_BYTES = TAGGED ? PER_LINE * sizeof(TagT) : 0;
  static_assert(sizeof(Line) == LINE_BYTES + TAG_BYTES &&
                alignof(Line) <= platform::SCRATCH_ALIGNMENT);
  static_assert(TAG_BYTES % platform::CACHE_LINE_BYTES == 0,
                "a tag line of whole cache lines");

  // Where a slot's line boundaries fall in a buffer: the index within a
  // line of the buffer's first element. 32 bits, so that the stores of
  // the cursors (64-bit) cannot be taken to change it.
  template <class T>
  static std::uint32_t phase_of(const T* at) {
    return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(at) / sizeof(T)) &
                                      (PER_LINE - 1));
  }

  // Slot s's next index within its line buffer, its cursor advanced.
  [[gnu::always_inline]] std::size_t next_index(std::size_t s) {
    const std::uint64_t c = cursor_[s]++;
    return (c + phase_) & (PER_LINE - 1);
  }

  // The line that ends at index hi (on a line boundary): whole, or from
  // `start`, the start of the slot's place, when that lies within it.
  // Out of line and given plain values, so that the object does not escape
  // to it: the non-temporal stores may alias anything, and inlined, or
  // given the object, they made a row loop reload its fields on every row
  // (the f64 product over 100 spread keys, 10^7 rows, one core: 25.4 ->
  // 22.6 ms).
  [[gnu::noinline]] static void write_line(const Line& line, V* dst, TagT* tag_dst,
                                           std::uint64_t start, std::uint64_t hi,
                                           std::uint32_t phase) {
    if (hi - start < PER_LINE) [[unlikely]] {
      copy_part(line, dst, tag_dst, start, hi, phase);
      return;
    }
    constexpr std::size_t PER_CACHE_LINE = PER_LINE / LINES;
    for (std::size_t i = 0; i < LINES; ++i) {
      platform::stream_line(line.v + i * PER_CACHE_LINE,
                            dst + (hi - PER_LINE) + i * PER_CACHE_LINE);
    }
    if constexpr (TAGGED) {
      constexpr std::size_t TAGS_PER_CACHE_LINE = platform::CACHE_LINE_BYTES / sizeof(Tag);
      for (std::size_t i = 0; i < TAG_BYTES / platform::CACHE_LINE_BYTES; ++i) {
        platform::stream_line(line.tag + i * TAGS_PER_CACHE_LINE,
                              tag_dst + (hi - PER_LINE) + i * TAGS_PER_CACHE_LINE);
      }
    }
  }

  // Indices [lo, hi) of one line, from its buffer, with plain stores.
  static void copy_part(const Line& line, V* dst, TagT* tag_dst, std::uint64_t lo,
                        std::uint64_t hi, std::uint32_t phase) {
    for (std::uint64_t i = lo; i < hi; ++i) {
      dst[i] = line.v[(i + phase) & (PER_LINE - 1)];
      if constexpr (TAGGED) {
        tag_dst[i] = line.tag[(i + phase) & (PER_LINE - 1)];
      }
    }
  }

  V* dst_;
  TagT* tag_dst_;
  std::uint64_t* cursor_;
  std::size_t slots_;
  // Each slot's line buffer, then its first index, in one block the thread
  // keeps for its next scatter: a fresh allocation per task faulted its
  // pages in again on every call. A buffer is only read where it was
  // written since its last line went out.
  platform::ThreadBlock block_;
  Line* lines_;
  std::uint64_t* start_;
  std::uint32_t phase_;
};

}  // namespace native::groupby
