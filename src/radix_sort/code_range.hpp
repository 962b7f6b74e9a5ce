// The smallest and largest code of a column, found chunk by chunk in
// parallel: the radix sorts take their digits relative to the smallest code
// and pass only over the bits in which the codes differ.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/pool.hpp"

namespace native {

struct CodeRange {
  std::uint64_t min = ~std::uint64_t{0};
  std::uint64_t max = 0;

  // The bits in which codes of the range can differ (0: one code).
  unsigned bits() const noexcept { return static_cast<unsigned>(std::bit_width(max - min)); }
};

// The range of code_at(i) over every chunk c of `chunks`, chunk c holding
// the indices [bounds(c).first, bounds(c).second); at least one index in
// all.
template <class Bounds, class CodeAt>
CodeRange code_range_par(std::size_t chunks, const Bounds& bounds, const CodeAt& code_at) {
  const std::vector<CodeRange> ranges = platform::collect_exactly(chunks, [&](std::size_t c) {
    CodeRange r;
    const auto [lo, hi] = bounds(c);
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t code = code_at(i);
      r.min = std::min(r.min, code);
      r.max = std::max(r.max, code);
    }
    return r;
  });
  CodeRange all;
  for (const CodeRange& r : ranges) {
    all.min = std::min(all.min, r.min);
    all.max = std::max(all.max, r.max);
  }
  return all;
}

}  // namespace native
