// Sorting the rows of a few equally long columns in place by a code of the
// first column: the columns themselves move, pass after pass, instead of a
// permutation of them being built and applied afterwards. Beyond the
// columns it holds one buffer of each (from the scratch cache) and the
// per-chunk digit counts, where a permutation sort holds the permutation,
// entries of a key and an index in two buffers, and new columns.
//
// The passes are stable LSD passes over 11-bit digits of the codes taken
// relative to the smallest code, so only the bits in which codes differ get
// passes and equal codes keep their order: the order is the one stable
// ascending order, whatever the chunking or the thread count. Distinct codes
// that are consecutive values need no passes: each row is placed directly.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "platform/scratch.hpp"
#include "radix_sort/code_range.hpp"

namespace native {

inline constexpr unsigned ROW_SORT_DIGIT_BITS = 11;

namespace detail {

// Rows per chunk of a pass: enough chunks for every thread, not so many
// that their digit counts dominate.
inline std::size_t row_sort_chunks(std::size_t n) {
  const std::size_t threads = platform::thread_count();
  return std::clamp<std::size_t>(n / 65536, 1, std::max<std::size_t>(threads * 4, 1));
}

// Distinct codes that span exactly n values are base, base + 1, ...,
// base + n - 1 in some order: each row's place is its code's distance from
// base. The columns move there one at a time, the lead last (its codes give
// the places), through one buffer as wide as the widest column, taken before
// any column changes.
template <class Code, class Lead, class... Rest>
void place_rows_by_code(const Code& code, std::uint64_t base, std::size_t chunks,
                        std::span<Lead> lead, std::span<Rest>... rest) {
  static_assert((std::is_trivially_copyable_v<Lead> && ... && std::is_trivially_copyable_v<Rest>));
  const std::size_t n = lead.size();
  const auto lo_of = [&](std::size_t c) { return n / chunks * c + std::min(c, n % chunks); };
  platform::ScratchVector<std::byte> buffer(n * std::max({sizeof(Lead), sizeof(Rest)...}));
  std::byte* dst = buffer.data();
  const Lead* first = lead.data();
  const auto place = [&](auto column) {
    using T = typename decltype(column)::element_type;
    T* col = column.data();
    platform::parallel_for_each_index(0, chunks, [&](std::size_t c) {
      for (std::size_t i = lo_of(c), e = lo_of(c + 1); i < e; ++i) {
        std::memcpy(dst + (code(first[i]) - base) * sizeof(T), col + i, sizeof(T));
      }
    });
    platform::parallel_for_each_index(0, chunks, [&](std::size_t c) {
      const std::size_t lo = lo_of(c);
      std::memcpy(col + lo, dst + lo * sizeof(T), (lo_of(c + 1) - lo) * sizeof(T));
    });
  };
  (place(rest), ...);
  place(lead);
}

template <class Code, class Lead, class... Rest, std::size_t... I>
void sort_rows_by_code(const Code& code, bool distinct_codes, std::span<Lead> lead,
                       std::index_sequence<I...>, std::span<Rest>... rest) {
  const std::size_t n = lead.size();
  platform::check_invariant(((rest.size() == n) && ...), "row sort columns differ in length");
  if (n < 2) {
    return;
  }
  const std::size_t chunks = row_sort_chunks(n);
  const auto lo_of = [&](std::size_t c) { return n / chunks * c + std::min(c, n % chunks); };

  const Lead* first = lead.data();
  const CodeRange all = code_range_par(
      chunks, [&](std::size_t c) { return std::pair(lo_of(c), lo_of(c + 1)); },
      [&](std::size_t i) { return code(first[i]); });
  const unsigned bits = all.bits();
  if (bits == 0) {
    return;  // one code for every row: already in order
  }
  if (distinct_codes && all.max - all.min == n - 1) {
    place_rows_by_code(code, all.min, chunks, lead, rest...);
    return;
  }
  const unsigned passes = (bits + ROW_SORT_DIGIT_BITS - 1) / ROW_SORT_DIGIT_BITS;
  constexpr std::size_t D = std::size_t{1} << ROW_SORT_DIGIT_BITS;
  constexpr std::uint64_t MASK = D - 1;
  const std::uint64_t base = all.min;

  platform::ScratchVector<Lead> lead_buffer(n);
  std::tuple<platform::ScratchVector<Rest>...> rest_buffers;
  (std::get<I>(rest_buffers).resize(n), ...);
  Lead* lead_src = lead.data();
  Lead* lead_dst = lead_buffer.data();
  std::tuple<Rest*...> rest_src{rest.data()...};
  std::tuple<Rest*...> rest_dst{std::get<I>(rest_buffers).data()...};
  std::vector<std::uint64_t> counts(chunks * D);

  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = pass * ROW_SORT_DIGIT_BITS;
    const auto digit = [&](const Lead& x) { return ((code(x) - base) >> shift) & MASK; };
    platform::parallel_for_each_index(0, chunks, [&](std::size_t c) {
      std::uint64_t* h = counts.data() + c * D;
      std::fill_n(h, D, 0);
      for (std::size_t i = lo_of(c), e = lo_of(c + 1); i < e; ++i) {
        ++h[digit(lead_src[i])];
      }
    });
    // Digit-major, chunk-minor: a chunk's rows of one digit follow the
    // earlier chunks' rows of that digit, which keeps every pass stable.
    std::uint64_t running = 0;
    for (std::size_t d = 0; d < D; ++d) {
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint64_t k = counts[c * D + d];
        counts[c * D + d] = running;
        running += k;
      }
    }
    platform::check_invariant(running == n, "row sort pass lost rows");
    platform::parallel_for_each_index(0, chunks, [&](std::size_t c) {
      std::uint64_t* cursor = counts.data() + c * D;
      for (std::size_t i = lo_of(c), e = lo_of(c + 1); i < e; ++i) {
        const std::uint64_t pos = cursor[digit(lead_src[i])]++;
        lead_dst[pos] = lead_src[i];
        ((std::get<I>(rest_dst)[pos] = std::get<I>(rest_src)[i]), ...);
      }
    });
    std::swap(lead_src, lead_dst);
    std::swap(rest_src, rest_dst);
  }
  if (lead_src != lead.data()) {
    // An odd number of passes left the rows in the buffers.
    platform::parallel_for_each_index(0, chunks, [&](std::size_t c) {
      const std::size_t lo = lo_of(c);
      const std::size_t len = lo_of(c + 1) - lo;
      std::copy_n(lead_src + lo, len, lead.data() + lo);
      (std::copy_n(std::get<I>(rest_src) + lo, len, rest.data() + lo), ...);
    });
  }
}

}  // namespace detail

// Sorts the rows (lead[i], rest[i]...) in place into ascending order of
// code(lead[i]) (a 64-bit unsigned code), rows of equal codes keeping their
// order, in parallel on the caller's pool. Every column has lead.size()
// entries (checked; fatal otherwise). Allocation failure throws
// std::bad_alloc with the columns unchanged.
template <class Code, class Lead, class... Rest>
void radix_sort_rows_par(const Code& code, std::span<Lead> lead, std::span<Rest>... rest) {
  detail::sort_rows_by_code(code, false, lead, std::index_sequence_for<Rest...>{}, rest...);
}

// The same order for rows whose codes the caller knows to be distinct (the
// first rows of groups): when they are n consecutive values, as the first
// rows of a call whose every row is a group, the rows go straight to their
// places, through one buffer of one column at a time instead of one of
// every column; otherwise they take the radix passes.
template <class Code, class Lead, class... Rest>
void radix_sort_distinct_rows_par(const Code& code, std::span<Lead> lead,
                                  std::span<Rest>... rest) {
  detail::sort_rows_by_code(code, true, lead, std::index_sequence_for<Rest...>{}, rest...);
}

}  // namespace native
