// Whole cache lines written with non-temporal stores: the processor writes
// such a line to memory without first reading it into the cache, which a
// plain store to a line it does not hold would do. Worth it for buffers
// larger than the caches, written once and read long after; a buffer that
// fits is better left in the cache with plain stores.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace native::platform {

inline constexpr std::size_t CACHE_LINE_BYTES = 64;
// Buffers from this size on (about that of the shared cache) are worth
// streaming; smaller ones are read back from the cache.
inline constexpr std::size_t STREAMED_BUFFER_MIN_BYTES = std::size_t{32} << 20;

// The line at `from` copied to `to`, both aligned to CACHE_LINE_BYTES.
inline void stream_line(const void* from, void* to) noexcept {
#if defined(__SSE2__)
  const auto* src = static_cast<const __m128i*>(from);
  auto* dst = static_cast<__m128i*>(to);
  for (std::size_t i = 0; i < CACHE_LINE_BYTES / sizeof(__m128i); ++i) {
    _mm_stream_si128(dst + i, _mm_load_si128(src + i));
  }
#else
  std::memcpy(to, from, CACHE_LINE_BYTES);
#endif
}

// The streamed lines ordered before the stores that follow: they are weakly
// ordered, so a task ends with this before others read what it wrote.
inline void stream_fence() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace native::platform
