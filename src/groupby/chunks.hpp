// Chunk plans: the deterministic plan, whose chunk bounds follow from the row
// count alone, and its first-seen preparation with the input checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/expected.hpp"

namespace native::groupby {

inline constexpr std::size_t DETERMINISTIC_CHUNK_ROWS = 131072;
inline constexpr std::size_t DETERMINISTIC_MIN_CHUNKS = 4;
inline constexpr std::size_t DETERMINISTIC_MAX_CHUNKS = 2048;

// Rows [start, end) of the input. Bounds are 64-bit on every path.
struct ChunkRange {
  std::size_t start;
  std::size_t end;
};

// (0, L), (L, 2L), ..., the last range ending at n_rows. Empty for n_rows = 0
// whatever chunk_size is; a chunk_size of 0 for a non-empty input is fatal.
std::vector<ChunkRange> build_chunk_ranges(std::size_t n_rows, std::size_t chunk_size);

// The deterministic chunk count rule for n_rows >= 1: k = ceil(n / 131072)
// clamped to [4, 2048], chunk size ceil(n / k).
std::size_t deterministic_chunk_size(std::size_t n_rows);

// The deterministic chunk list of n_rows rows (empty for 0 rows).
std::vector<ChunkRange> plan_deterministic_chunks(std::size_t n_rows);

// The checks of a first-seen path with 32-bit row ids, in order (unequal
// lengths, then more than 4294967295 rows), then its deterministic plan.
platform::Expected<std::vector<ChunkRange>> prepare_firstseen_deterministic_ranges(
    std::size_t n_keys, std::size_t n_values);

}  // namespace native::groupby
