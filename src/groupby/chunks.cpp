/*
 * Cuts a row count into contiguous ranges that cover each row once; the deterministic path first
 * derives a chunk size from the row count alone, then hands it to the general splitter.
 */
#include "groupby/chunks.hpp"

#include <algorithm>

#include "groupby/contract.hpp"
#include "platform/fatal.hpp"

namespace native::groupby {

namespace {
// Rounds up without forming a + b - 1, which could wrap; b must be non-zero.
std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

std::vector<ChunkRange> build_chunk_ranges(std::size_t n_rows, std::size_t chunk_size) {
  std::vector<ChunkRange> ranges;
  if (n_rows == 0) {
    return ranges;
  }
  platform::check_invariant(chunk_size > 0, "chunk size must be non-zero");
  ranges.reserve(ceil_div(n_rows, chunk_size));
  std::size_t start = 0;
  while (true) {
    // start + chunk_size >= n_rows, written so that it cannot overflow.
    if (chunk_size >= n_rows - start) {
      ranges.push_back({start, n_rows});
      break;
    }
    ranges.push_back({start, start + chunk_size});
    // The failed test above leaves start below n_rows, so the subtraction cannot wrap and no range
    // is empty.
    start += chunk_size;
  }
  return ranges;
}

std::size_t deterministic_chunk_size(std::size_t n_rows) {
  platform::check_invariant(n_rows > 0, "deterministic chunk plan of zero rows");
  const std::size_t k = std::clamp(ceil_div(n_rows, DETERMINISTIC_CHUNK_ROWS),
                                   DETERMINISTIC_MIN_CHUNKS, DETERMINISTIC_MAX_CHUNKS);
  // Rounding up can yield fewer than k chunks: 5 rows give k = 4 and size 2, hence (0,2), (2,4),
  // (4,5).
  return ceil_div(n_rows, k);
}

std::vector<ChunkRange> plan_deterministic_chunks(std::size_t n_rows) {
  if (n_rows == 0) {
    return {};
  }
  return build_chunk_ranges(n_rows, deterministic_chunk_size(n_rows));
}

platform::Expected<std::vector<ChunkRange>> prepare_firstseen_deterministic_ranges(
    std::size_t n_keys, std::size_t n_values) {
  if (auto e = check_inputs<std::uint32_t>(n_keys, n_values)) {
    return std::move(*e);
  }
  return plan_deterministic_chunks(n_values);
}

}  // namespace native::groupby
