#include "radix_sort/radix_sort.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "platform/scratch.hpp"
#include "radix_sort/buffer.hpp"

namespace native {
namespace {

// ---------------------------------------------------------------------------
// Entries: an index with its key beside it, so that a pass reads its source
// in order. Keys enter relative to the smallest key (an order-preserving
// shift), so only their bit_width(max - min) low bits need passes, and a key
// range that leaves room for the index is packed with it into one word.

struct WideEntry {
  std::uint64_t key;
  std::uint64_t idx;
};

// Key and index side by side, 16 bytes.
struct WideCode {
  using Entry = WideEntry;
  Entry make(std::uint64_t key, std::uint64_t idx) const noexcept { return {key, idx}; }
  std::uint64_t digit(const Entry& e, unsigned shift, std::uint64_t mask) const noexcept {
    return (e.key >> shift) & mask;
  }
  std::uint64_t idx(const Entry& e) const noexcept { return e.idx; }
};

// Key above index in one word (key bits + index bits <= 64), 8 bytes.
struct PackedCode {
  using Entry = std::uint64_t;
  unsigned idx_bits;
  std::uint64_t idx_mask;
  Entry make(std::uint64_t key, std::uint64_t idx) const noexcept {
    return (key << idx_bits) | idx;
  }
  std::uint64_t digit(Entry e, unsigned shift, std::uint64_t mask) const noexcept {
    return (e >> (idx_bits + shift)) & mask;
  }
  std::uint64_t idx(Entry e) const noexcept { return e & idx_mask; }
};

struct KeyRange {
  std::uint64_t min = ~std::uint64_t{0};
  std::uint64_t max = 0;
  std::uint64_t max_idx = 0;
  void join(const KeyRange& o) noexcept {
    min = std::min(min, o.min);
    max = std::max(max, o.max);
    max_idx = std::max(max_idx, o.max_idx);
  }
};

// The chunk plan and the way chunks run: on the caller's pool, or one
// after the other on the calling thread.
struct Schedule {
  ChunkPlan plan;
  bool parallel;

  template <class F>
  void for_each_chunk(const F& f) const {
    if (parallel) {
      platform::parallel_for_each_index(0, plan.count, f);
    } else {
      for (std::size_t c = 0; c < plan.count; ++c) {
        f(c);
      }
    }
  }

  template <class F>
  auto collect(const F& f) const -> std::vector<std::invoke_result_t<const F&, std::size_t>> {
    if (parallel) {
      return platform::collect_exactly(plan.count, f);
    }
    std::vector<std::invoke_result_t<const F&, std::size_t>> out;
    out.reserve(plan.count);
    for (std::size_t c = 0; c < plan.count; ++c) {
      out.push_back(f(c));
    }
    return out;
  }
};

// Counts one chunk's digits into hist (D counters). Four interleaved 32-bit
// sub-histograms keep runs of one digit from serialising on one counter;
// blocks of at most 2^31 entries keep the sub-counts within 32 bits.
template <class Code>
void radix_histogram_chunk(const Code& code, const typename Code::Entry* chunk, std::size_t len,
                           unsigned shift, std::uint64_t mask, std::uint64_t* hist,
                           std::uint32_t* sub) noexcept {
  const std::size_t d = static_cast<std::size_t>(mask) + 1;
  constexpr std::size_t BLOCK = std::size_t{1} << 31;
  std::uint32_t* s0 = sub;
  std::uint32_t* s1 = sub + d;
  std::uint32_t* s2 = sub + 2 * d;
  std::uint32_t* s3 = sub + 3 * d;
  std::size_t i = 0;
  while (i < len) {
    const std::size_t end = len - i > BLOCK ? i + BLOCK : len;
    std::memset(sub, 0, 4 * d * sizeof(std::uint32_t));
    for (; i + 4 <= end; i += 4) {
      ++s0[code.digit(chunk[i], shift, mask)];
      ++s1[code.digit(chunk[i + 1], shift, mask)];
      ++s2[code.digit(chunk[i + 2], shift, mask)];
      ++s3[code.digit(chunk[i + 3], shift, mask)];
    }
    for (; i < end; ++i) {
      ++s0[code.digit(chunk[i], shift, mask)];
    }
    for (std::size_t v = 0; v < d; ++v) {
      hist[v] += std::uint64_t{s0[v]} + s1[v] + s2[v] + s3[v];
    }
  }
}

// Whether a pass writes whole entries (for the next pass) or only their
// indices (the last pass, into the result).
enum class Write { Entries, Indices };

// Places one chunk's entries at the chunk's running positions per digit,
// in chunk order (cursor: the chunk's offsets, advanced in place), one
// store per entry. For short chunks.
template <Write W, class Code, class Out>
void scatter_direct(const Code& code, const typename Code::Entry* chunk, std::size_t len,
                    unsigned shift, std::uint64_t mask, std::uint64_t* cursor, Out* dst,
                    std::size_t total) noexcept {
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t pos = cursor[code.digit(chunk[i], shift, mask)]++;
    if (pos >= total) [[unlikely]] {
      platform::fatal("radix sort destination out of range");
    }
    if constexpr (W == Write::Indices) {
      dst[pos] = code.idx(chunk[i]);
    } else {
      dst[pos] = chunk[i];
    }
  }
}

// One 64-byte line of the destination, staged.
template <class Out>
struct alignas(64) StagedLine {
  static constexpr std::size_t SIZE = 64 / sizeof(Out);
  Out items[SIZE];
};

// The same placement through one staged destination line per digit: an
// entry goes to the slot of its destination position within its 64-byte
// line, and a complete line is written out at once with non-temporal
// stores when all of it belongs to this chunk's stretch. Scattered single
// stores become one full-line write per line, without reading the line
// first. A stretch's first and last line may be shared with a neighbouring
// stretch; those are written entry by entry with ordinary stores.
template <Write W, class Code, class Out>
void scatter_staged(const Code& code, const typename Code::Entry* chunk, std::size_t len,
                    unsigned shift, std::uint64_t mask, std::uint64_t* cursor, Out* dst,
                    std::size_t total) {
  static_assert(64 % sizeof(Out) == 0 && sizeof(Out) % 8 == 0);
  constexpr std::uint64_t SIZE = StagedLine<Out>::SIZE;
  const std::size_t d = static_cast<std::size_t>(mask) + 1;
  std::unique_ptr<StagedLine<Out>[]> lines(new StagedLine<Out>[d]);
  const std::vector<std::uint64_t> starts(cursor, cursor + d);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t v = code.digit(chunk[i], shift, mask);
    const std::uint64_t pos = cursor[v]++;
    if (pos >= total) [[unlikely]] {
      platform::fatal("radix sort destination out of range");
    }
    StagedLine<Out>& line = lines[v];
    if constexpr (W == Write::Indices) {
      line.items[pos % SIZE] = code.idx(chunk[i]);
    } else {
      line.items[pos % SIZE] = chunk[i];
    }
    if (pos % SIZE == SIZE - 1) [[unlikely]] {
      const std::uint64_t first = pos - (SIZE - 1);
      if (first >= starts[v]) [[likely]] {
        auto* out = reinterpret_cast<__m128i*>(dst + first);
        const auto* in = reinterpret_cast<const __m128i*>(line.items);
        _mm_stream_si128(out, _mm_load_si128(in));
        _mm_stream_si128(out + 1, _mm_load_si128(in + 1));
        _mm_stream_si128(out + 2, _mm_load_si128(in + 2));
        _mm_stream_si128(out + 3, _mm_load_si128(in + 3));
      } else {
        for (std::uint64_t q = starts[v]; q <= pos; ++q) {
          dst[q] = line.items[q % SIZE];
        }
      }
    }
  }
  // The incomplete last line of every stretch.
  for (std::size_t v = 0; v < d; ++v) {
    const std::uint64_t end = cursor[v];
    for (std::uint64_t q = std::max(end - end % SIZE, starts[v]); q < end; ++q) {
      dst[q] = lines[v].items[q % SIZE];
    }
  }
  // Non-temporal stores are weakly ordered: make them visible before the
  // chunk reports completion to the thread that joins it.
  _mm_sfence();
}

// Chunks from this length on stage their destination lines.
constexpr std::size_t STAGED_MIN_CHUNK = 16384;

template <Write W, class Code, class Out>
void radix_scatter_chunk(const Code& code, const typename Code::Entry* chunk, std::size_t len,
                         unsigned shift, std::uint64_t mask, std::uint64_t* cursor, Out* dst,
                         std::size_t total) {
  // Staging writes 16-byte pieces: every buffer of 8- or 16-byte elements
  // from the allocator is aligned to 16 bytes.
  if (len >= STAGED_MIN_CHUNK && reinterpret_cast<std::uintptr_t>(dst) % 16 == 0) {
    scatter_staged<W>(code, chunk, len, shift, mask, cursor, dst, total);
  } else {
    scatter_direct<W>(code, chunk, len, shift, mask, cursor, dst, total);
  }
}

// One counting pass from src to dst over all chunks: histograms per chunk,
// the chunk offsets on the calling thread, the scatter per chunk. Entries
// of one digit keep their source order, whatever the chunk boundaries.
template <Write W, class Code, class Out>
void radix_pass(const Code& code, const Schedule& sched, const typename Code::Entry* src,
                std::size_t len, unsigned shift, unsigned digit_bits, Out* dst) {
  const std::uint64_t mask = (std::uint64_t{1} << digit_bits) - 1;
  const std::size_t d = static_cast<std::size_t>(mask) + 1;
  const ChunkPlan& plan = sched.plan;
  std::vector<std::vector<std::uint64_t>> tables = sched.collect([&](std::size_t c) {
    std::vector<std::uint64_t> hist(d, 0);
    std::vector<std::uint32_t> sub(4 * d);
    radix_histogram_chunk(code, src + plan.begin(c), plan.end(c, len) - plan.begin(c), shift,
                          mask, hist.data(), sub.data());
    return hist;
  });
  // Chunk c's offset for digit v: the entries of digits below v, plus those
  // of digit v in chunks 0 to c - 1.
  std::uint64_t sum = 0;
  for (std::size_t v = 0; v < d; ++v) {
    for (std::vector<std::uint64_t>& h : tables) {
      const std::uint64_t count = h[v];
      h[v] = sum;
      sum += count;
    }
  }
  platform::check_invariant(sum == len, "radix sort histograms do not add up");
  sched.for_each_chunk([&](std::size_t c) {
    radix_scatter_chunk<W>(code, src + plan.begin(c), plan.end(c, len) - plan.begin(c), shift,
                           mask, tables[c].data(), dst, len);
  });
}

// The LSD passes over key bits [0, key_bits) of entries encoded by `code`;
// entry j has key key_at(j) - min and index idx_at(j). Writes the sorted
// indices into out.
template <class Code, class KeyAt, class IdxAt>
void lsd_sort(const Code& code, const Schedule& sched, std::size_t len, const KeyAt& key_at,
              const IdxAt& idx_at, std::uint64_t min, unsigned key_bits, unsigned digit_bits,
              std::uint64_t* out) {
  using Entry = typename Code::Entry;
  const std::size_t passes = (key_bits + digit_bits - 1) / digit_bits;
  // Scratch storage: the next sort takes the same resident pages again.
  platform::ScratchVector<Entry> a(len);
  platform::ScratchVector<Entry> b(passes > 1 ? len : 0);
  Entry* pa = a.data();
  sched.for_each_chunk([&](std::size_t c) {
    for (std::size_t j = sched.plan.begin(c), e = sched.plan.end(c, len); j < e; ++j) {
      pa[j] = code.make(key_at(j) - min, idx_at(j));
    }
  });
  Entry* src = a.data();
  Entry* dst = b.data();
  for (std::size_t p = 0; p + 1 < passes; ++p) {
    radix_pass<Write::Entries>(code, sched, src, len, static_cast<unsigned>(p * digit_bits),
                               digit_bits, dst);
    std::swap(src, dst);
  }
  radix_pass<Write::Indices>(code, sched, src, len,
                             static_cast<unsigned>((passes - 1) * digit_bits), digit_bits, out);
}

// The indices idx_at(0), ..., idx_at(len - 1) ordered stably by ascending
// key_at(j) (unsigned 64-bit). Every counting pass is stable, so the result
// is the unique stable order whatever the digits and chunks.
template <class KeyAt, class IdxAt>
std::vector<std::uint64_t> sort_indices(std::size_t len, const KeyAt& key_at, const IdxAt& idx_at,
                                        bool parallel) {
  std::vector<std::uint64_t> out;
  if (len <= 1) {
    if (len == 1) {
      out.push_back(idx_at(0));  // no key is read
    }
    return out;
  }
  if (parallel) {
    resize_for_overwrite(out, len);
  } else {
    out.resize(len);
  }
  Schedule sched;
  sched.parallel = parallel;
  if (parallel) {
    // Any cut into consecutive chunks gives the same order.
    sched.plan = pass_chunk_plan(len, platform::thread_count());
  } else {
    sched.plan.chunk = len;
    sched.plan.count = 1;
  }
  std::vector<KeyRange> ranges = sched.collect([&](std::size_t c) {
    KeyRange r;
    for (std::size_t j = sched.plan.begin(c), e = sched.plan.end(c, len); j < e; ++j) {
      const std::uint64_t k = key_at(j);
      r.min = std::min(r.min, k);
      r.max = std::max(r.max, k);
      r.max_idx = std::max(r.max_idx, idx_at(j));
    }
    return r;
  });
  KeyRange range;
  for (const KeyRange& r : ranges) {
    range.join(r);
  }
  const unsigned key_bits = static_cast<unsigned>(std::bit_width(range.max - range.min));
  if (key_bits == 0) {
    // One key for all: the stable order is the list's own.
    sched.for_each_chunk([&](std::size_t c) {
      for (std::size_t j = sched.plan.begin(c), e = sched.plan.end(c, len); j < e; ++j) {
        out[j] = idx_at(j);
      }
    });
    return out;
  }
  const unsigned idx_bits = static_cast<unsigned>(std::bit_width(range.max_idx));
  constexpr unsigned DIGIT_BITS = 8;
  if (key_bits + idx_bits <= 64) {
    const PackedCode code{idx_bits, idx_bits == 64 ? ~std::uint64_t{0}
                                                   : (std::uint64_t{1} << idx_bits) - 1};
    lsd_sort(code, sched, len, key_at, idx_at, range.min, key_bits, DIGIT_BITS, out.data());
  } else {
    lsd_sort(WideCode{}, sched, len, key_at, idx_at, range.min, key_bits, DIGIT_BITS,
             out.data());
  }
  return out;
}

[[noreturn]] void fail_index(std::uint64_t index, std::size_t n_keys) noexcept {
  platform::fatal(platform::format_message("sort index {} out of range for {} keys", index, n_keys));
}

std::uint64_t identity_index(std::size_t j) noexcept { return j; }

template <class K>
std::vector<std::uint64_t> comparison_perm(std::span<const K> keys) {
  std::vector<std::uint64_t> perm(keys.size());
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  std::sort(perm.begin(), perm.end(), [keys](std::uint64_t a, std::uint64_t b) {
    return compare_key_then_index(keys, a, b);
  });
  return perm;
}

template <class K>
std::vector<std::uint64_t> perm_of(std::span<const K> keys, bool parallel) {
  const K* k = keys.data();
  return sort_indices(
      keys.size(), [k](std::size_t j) { return static_cast<std::uint64_t>(k[j]); },
      identity_index, parallel);
}

}  // namespace

std::vector<std::uint64_t> radix_sort_perm_by_u32(std::span<const std::uint32_t> keys) {
  if (keys.size() < RADIX_SORT_MIN_LEN) {
    return comparison_perm(keys);
  }
  return perm_of(keys, false);
}

std::vector<std::uint64_t> radix_sort_perm_by_u64(std::span<const std::uint64_t> keys) {
  if (keys.size() < RADIX_SORT_MIN_LEN) {
    return comparison_perm(keys);
  }
  return perm_of(keys, false);
}

std::vector<std::uint64_t> radix_sort_perm_by_u64_for_indices_par(
    std::span<const std::uint64_t> keys, std::span<const std::uint64_t> indices) {
  const std::size_t len = indices.size();
  if (len <= 1) {
    return std::vector<std::uint64_t>(indices.begin(), indices.end());  // no key is read
  }
  // Gather each entry's key once (checking its index), so that the passes
  // read keys in entry order.
  platform::ScratchVector<std::uint64_t> aligned(len);
  const std::uint64_t* k = keys.data();
  const std::uint64_t* list = indices.data();
  const std::size_t n_keys = keys.size();
  std::uint64_t* out = aligned.data();
  platform::parallel_for_ranges(0, len, 1 << 14, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      // Keys are read in list order, possibly far apart: ask for the key a
      // few entries ahead.
      if (j + 16 < hi && list[j + 16] < n_keys) {
        __builtin_prefetch(k + list[j + 16]);
      }
      const std::uint64_t idx = list[j];
      if (idx >= n_keys) [[unlikely]] {
        fail_index(idx, n_keys);
      }
      out[j] = k[idx];
    }
  });
  return radix_sort_indices_by_aligned_keys_par(
      std::span<const std::uint64_t>(aligned.data(), len), indices);
}

std::vector<std::uint64_t> radix_sort_indices_by_aligned_keys_par(
    std::span<const std::uint64_t> keys, std::span<const std::uint64_t> indices) {
  platform::check_invariant(keys.size() == indices.size(),
                            "aligned sort keys differ in number from the indices");
  const std::uint64_t* k = keys.data();
  const std::uint64_t* list = indices.data();
  return sort_indices(
      indices.size(), [k](std::size_t j) { return k[j]; },
      [list](std::size_t j) { return list[j]; }, true);
}

std::vector<std::uint64_t> radix_sort_perm_by_i64_par(std::span<const std::int64_t> keys) {
  // Bit 63 inverted maps signed order onto unsigned order.
  const std::int64_t* k = keys.data();
  return sort_indices(
      keys.size(),
      [k](std::size_t j) { return static_cast<std::uint64_t>(k[j]) ^ 0x8000000000000000ULL; },
      identity_index, true);
}

std::vector<std::uint64_t> radix_sort_perm_by_u32_par(std::span<const std::uint32_t> keys) {
  return perm_of(keys, true);
}

std::vector<std::uint64_t> radix_sort_perm_by_u64_par(std::span<const std::uint64_t> keys) {
  return perm_of(keys, true);
}

}  // namespace native
