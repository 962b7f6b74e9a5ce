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
// max(n / threads, PARALLEL_MIN_CHUNK) entries, the division rounding down.
inline ChunkPlan parallel_chunk_plan(std::size_t n, std::size_t threads) noexcept {
  const std::size_t t = threads > 0 ? threads : 1;
  ChunkPlan plan;
  plan.chunk = std::max(n / t, PARALLEL_MIN_CHUNK);
  plan.count = n / plan.chunk + (n % plan.chunk != 0 ? 1 : 0);
  return plan;
}

// A finer plan for passes whose result does not depend on the chunk
// boundaries: about `per_thread` chunks per thread, each at least
// `min_chunk` entries, so that a core busy with other work holds up a pass
// by a fraction of a chunk instead of a whole thread's share.
inline ChunkPlan fine_chunk_plan(std::size_t n, std::size_t threads, std::size_t per_thread,
                                 std::size_t min_chunk) noexcept {
  const std::size_t t = threads > 0 ? threads : 1;
  ChunkPlan plan;
  plan.chunk = std::max(n / (t * per_thread), std::max<std::size_t>(min_chunk, 1));
  plan.count = n / plan.chunk + (n % plan.chunk != 0 ? 1 : 0);
  return plan;
}

}  // namespace native
