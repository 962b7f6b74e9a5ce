// The chunk plan shared by the chunked histogram-and-scatter passes (the
// stable scatter by partition and the parallel radix sort).
#pragma once

#include <algorithm>
#include <cstddef>

namespace native {

// The smallest chunk of a chunked pass.
inline constexpr std::size_t PARALLEL_MIN_CHUNK = 1024;

struct ChunkPlan {
  std::size_t chunk = 0;  // entries per chunk (the last may be shorter)
  std::size_t count = 0;  // number of chunks, ceil(n / chunk)

  std::size_t begin(std::size_t c) const noexcept { return c * chunk; }
  std::size_t end(std::size_t c, std::size_t n) const noexcept {
    return std::min(n, (c + 1) * chunk);
  }
};

// n entries on `threads` threads (0 counts as 1): chunks of
// max(n / threads, min_chunk) entries, the division rounding down, and
// ceil(n / chunk) of them.
inline ChunkPlan parallel_chunk_plan(std::size_t n, std::size_t threads,
                                     std::size_t min_chunk = PARALLEL_MIN_CHUNK) noexcept {
  const std::size_t t = threads > 0 ? threads : 1;
  ChunkPlan plan;
  plan.chunk = std::max(n / t, std::max<std::size_t>(min_chunk, 1));
  plan.count = n / plan.chunk + (n % plan.chunk != 0 ? 1 : 0);
  return plan;
}

// The plan of the chunked passes whose result does not depend on where
// chunks are cut (the partition scatters, the parallel radix sort): the
// rule above as if on four times the threads, so that a core busy with
// other work holds up a pass by a fraction of a thread's share, with a
// floor long enough for the line-staged writes of a chunk to pay off.
inline constexpr std::size_t CHUNKS_PER_THREAD = 4;
inline constexpr std::size_t PASS_MIN_CHUNK = 16384;

inline ChunkPlan pass_chunk_plan(std::size_t n, std::size_t threads) noexcept {
  const std::size_t t = threads > 0 ? threads : 1;
  return parallel_chunk_plan(n, t * CHUNKS_PER_THREAD, PASS_MIN_CHUNK);
}

}  // namespace native
