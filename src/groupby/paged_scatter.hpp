// Values grouped by slot into pages, without counting them first.
//
// A scatter to exact places needs each slot's count beforehand, which
// costs a pass over the keys that writes every row's slot and reads it
// back. Here each slot's values instead fill pages of PAGE values, taken in
// turn from one region as they fill: a slot's values lie on its pages in
// the order they were put, and its pages in the order it took them. Each
// slot's values gather in a buffer of four cache lines first, written out
// together once full (with non-temporal stores when the region lies beyond
// the caches, see line_scatter.hpp), so that the test of a full buffer is
// taken once per four lines.
//
// Nothing here changes a value: only where it is kept until it is folded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/scratch.hpp"
#include "platform/stream_store.hpp"

namespace native::groupby {

// The pages of one scatter: page i starts at region + i * PAGE and holds
// values of slot_of_page[i]; every page of a slot is full but its last,
// page last_page[slot], which holds last_fill[slot] values.
template <class V, std::size_t PAGE>
struct PagedValues {
  V* region = nullptr;
  std::size_t capacity_pages = 0;
  std::vector<std::uint16_t> slot_of_page;
  std::vector<std::uint32_t> last_page;
  std::vector<std::uint32_t> last_fill;

  // The pages a scatter of `values` values over `slots` slots may take at
  // most: its full pages, and per slot one partly filled page and one
  // taken when the one before filled up.
  static std::size_t pages_for(std::size_t values, std::size_t slots) {
    return values / PAGE + 2 * slots;
  }
};

template <class V, bool Stream>
class PagedScatter {
 public:
  static constexpr std::size_t LINES = 4;
  static constexpr std::size_t PER_LINE = LINES * platform::CACHE_LINE_BYTES / sizeof(V);
  // 4 KiB of 8-byte values: a slot changes pages once per 16 buffers.
  static constexpr std::size_t PAGE = 16 * PER_LINE;
  using Pages = PagedValues<V, PAGE>;
  static_assert(PER_LINE >= 2 && (PER_LINE & (PER_LINE - 1)) == 0);

  // Slots [0, slots) take their pages from `out`, whose region must be
  // aligned to a cache line and hold out.capacity_pages pages. Every slot
  // takes its first page here. Allocation failure throws std::bad_alloc.
  PagedScatter(Pages& out, std::size_t slots)
      : out_(&out),
        slots_(slots),
        block_(slots * (sizeof(Line) + sizeof(V*) + sizeof(std::uint32_t))),
        lines_(static_cast<Line*>(block_.data())),
        page_(reinterpret_cast<V**>(lines_ + slots)),
        count_(reinterpret_cast<std::uint32_t*>(page_ + slots)) {
    platform::check_invariant(
        reinterpret_cast<std::uintptr_t>(out.region) % platform::CACHE_LINE_BYTES == 0,
        "paged values that do not start on a cache line");
    out.slot_of_page.reserve(out.capacity_pages);
    out.last_page.assign(slots, 0);
    out.last_fill.assign(slots, 0);
    for (std::size_t s = 0; s < slots; ++s) {
      page_[s] = take_page(out_, s);
      count_[s] = 0;
    }
  }
  PagedScatter(const PagedScatter&) = delete;
  PagedScatter& operator=(const PagedScatter&) = delete;

  struct alignas(platform::CACHE_LINE_BYTES) Line {
    V v[PER_LINE];
  };

  // The scatter as a row loop takes it: plain copies of its fields, which
  // no store of the loop can change, so that they stay in registers.
  struct Writer {
    Pages* out;
    Line* lines;
    V** page;
    std::uint32_t* count;

    [[gnu::always_inline]] void put(std::size_t s, V x) const {
      const std::uint32_t c = count[s]++;
      lines[s].v[c % PER_LINE] = x;
      if (c % PER_LINE == PER_LINE - 1) [[unlikely]] {
        write_line(lines[s], page[s] + (c + 1 - PER_LINE));
        if (c + 1 == PAGE) {
          page[s] = take_page(out, s);
          count[s] = 0;
        }
      }
    }
  };
  Writer writer() const { return Writer{out_, lines_, page_, count_}; }

  // Writes what the line buffers still hold, notes each slot's last page
  // and its fill, and orders the non-temporal stores before whatever the
  // task does next.
  void finish() {
    for (std::size_t s = 0; s < slots_; ++s) {
      const std::uint32_t c = count_[s];
      const std::uint32_t held = c % PER_LINE;
      std::memcpy(page_[s] + (c - held), lines_[s].v, held * sizeof(V));
      out_->last_page[s] = static_cast<std::uint32_t>((page_[s] - out_->region) / PAGE);
      out_->last_fill[s] = c;
    }
    if constexpr (Stream) {
      platform::stream_fence();
    }
  }

 private:

  // A full buffer to its place on the slot's page. Out of line and given
  // plain values, so that the scatter does not escape to it: the
  // non-temporal stores may alias anything (see LineScatter::write_line).
  [[gnu::noinline]] static void write_line(const Line& line, V* to) {
    if constexpr (Stream) {
      constexpr std::size_t PER_CACHE_LINE = PER_LINE / LINES;
      for (std::size_t i = 0; i < LINES; ++i) {
        platform::stream_line(line.v + i * PER_CACHE_LINE, to + i * PER_CACHE_LINE);
      }
    } else {
      std::memcpy(to, line.v, sizeof line.v);
    }
  }

  // The next page of the region, for slot s.
  [[gnu::noinline]] static V* take_page(Pages* out, std::size_t s) {
    const std::size_t i = out->slot_of_page.size();
    platform::check_invariant(i < out->capacity_pages, "paged scatter out of pages");
    out->slot_of_page.push_back(static_cast<std::uint16_t>(s));
    return out->region + i * PAGE;
  }

  Pages* out_;
  std::size_t slots_;
  // Each slot's line buffer, page and count on its page, in one block the
  // thread keeps for its next scatter.
  platform::ThreadBlock block_;
  Line* lines_;
  V** page_;
  std::uint32_t* count_;
};

}  // namespace native::groupby
