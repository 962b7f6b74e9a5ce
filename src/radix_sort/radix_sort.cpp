#include "radix_sort/radix_sort.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "platform/fatal.hpp"
#include "platform/pool.hpp"
#include "radix_sort/buffer.hpp"

namespace native {
namespace {

// ---------------------------------------------------------------------------
// Entries: an index with its key beside it.

// Key and index side by side.
struct WideEntry {
  std::uint64_t key;
  std::uint64_t idx;
};

struct WideEntries {
  using Entry = WideEntry;
  static Entry make(std::uint64_t key, std::uint64_t idx) noexcept { return {key, idx}; }
  static std::uint64_t key(const Entry& e) noexcept { return e.key; }
  static std::uint64_t idx(const Entry& e) noexcept { return e.idx; }
};

// A 32-bit key and a 32-bit index in one word (inputs of at most 2^32
// entries): half the traffic of a wide entry.
struct PackedEntries {
  using Entry = std::uint64_t;
  static Entry make(std::uint64_t key, std::uint64_t idx) noexcept { return (key << 32) | idx; }
  static std::uint64_t key(Entry e) noexcept { return e >> 32; }
  static std::uint64_t idx(Entry e) noexcept { return e & 0xFFFFFFFFULL; }
};

// One digit of every pass: bits [shift, shift + width) of the key.
struct Digit {
  unsigned shift;
  std::uint64_t mask;
  std::uint64_t operator()(std::uint64_t key) const noexcept { return (key >> shift) & mask; }
};

// The digits of LSD passes of `bits` bits over keys of `key_bits` bits,
// least significant first, leaving out those in which no two keys differ
// (`varying` = OR of all keys XOR AND of all keys): such a pass keeps every
// entry in place, since a counting pass is stable.
std::vector<Digit> active_digits(unsigned key_bits, unsigned bits, std::uint64_t varying) {
  std::vector<Digit> digits;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (unsigned shift = 0; shift < key_bits; shift += bits) {
    if (((varying >> shift) & mask) != 0) {
      digits.push_back(Digit{shift, mask});
    }
  }
  return digits;
}

[[noreturn]] void fail_index(std::uint64_t index, std::size_t n_keys) noexcept {
  platform::fatal(platform::format_message("sort index {} out of range for {} keys", index, n_keys));
}

// ---------------------------------------------------------------------------
// Sequential LSD sort (one thread): all entries in one chunk.

// Whether a pass writes whole entries (to the next pass) or only their
// indices (the last pass, into the result).
enum class Write { Entries, Indices };

template <class E, Write W, class Out>
void sequential_pass(const typename E::Entry* src, std::size_t n, Digit d,
                     std::vector<std::uint64_t>& counts, Out* dst) noexcept {
  std::fill(counts.begin(), counts.end(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    ++counts[d(E::key(src[i]))];
  }
  std::uint64_t sum = 0;
  for (std::uint64_t& c : counts) {
    const std::uint64_t here = c;
    c = sum;
    sum += here;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t pos = counts[d(E::key(src[i]))]++;
    if (pos >= n) [[unlikely]] {
      platform::fatal("radix sort destination out of range");
    }
    if constexpr (W == Write::Indices) {
      dst[pos] = E::idx(src[i]);
    } else {
      dst[pos] = src[i];
    }
  }
}

// The stable permutation of keys[0..n) by LSD passes of `bits`-bit digits
// over keys of `key_bits` bits.
template <class E, class K>
std::vector<std::uint64_t> sequential_radix(std::span<const K> keys, unsigned key_bits,
                                            unsigned bits) {
  const std::size_t n = keys.size();
  std::uint64_t all_or = 0;
  std::uint64_t all_and = ~std::uint64_t{0};
  for (K k : keys) {
    all_or |= k;
    all_and &= k;
  }
  const std::vector<Digit> digits = active_digits(key_bits, bits, all_or ^ all_and);
  std::vector<std::uint64_t> out(n);
  if (digits.empty()) {
    std::iota(out.begin(), out.end(), std::uint64_t{0});
    return out;
  }
  using Entry = typename E::Entry;
  UninitVector<Entry> a(n);
  UninitVector<Entry> b(digits.size() > 1 ? n : 0);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = E::make(keys[i], i);
  }
  std::vector<std::uint64_t> counts(std::size_t{1} << bits);
  Entry* src = a.data();
  Entry* dst = b.data();
  for (std::size_t p = 0; p + 1 < digits.size(); ++p) {
    sequential_pass<E, Write::Entries>(src, n, digits[p], counts, dst);
    std::swap(src, dst);
  }
  sequential_pass<E, Write::Indices>(src, n, digits.back(), counts, out.data());
  return out;
}

template <class K>
std::vector<std::uint64_t> comparison_perm(std::span<const K> keys) {
  std::vector<std::uint64_t> perm(keys.size());
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});
  std::sort(perm.begin(), perm.end(), [keys](std::uint64_t a, std::uint64_t b) {
    return compare_key_then_index(keys, a, b);
  });
  return perm;
}

// ---------------------------------------------------------------------------
// Parallel LSD sort over chunks.

using RadixHistogram = std::array<std::uint64_t, 256>;

// Counts the digits of one chunk of entries. Four interleaved 32-bit
// sub-histograms keep runs of one digit from serialising on one counter;
// blocks of at most 2^31 entries keep the sub-counts within 32 bits.
template <class E>
RadixHistogram radix_histogram_chunk(const typename E::Entry* chunk, std::size_t len,
                                     Digit d) noexcept {
  RadixHistogram hist{};
  alignas(64) std::uint32_t sub[4][256];
  constexpr std::size_t BLOCK = std::size_t{1} << 31;
  std::size_t i = 0;
  while (i < len) {
    const std::size_t end = len - i > BLOCK ? i + BLOCK : len;
    std::memset(sub, 0, sizeof sub);
    for (; i + 4 <= end; i += 4) {
      ++sub[0][d(E::key(chunk[i]))];
      ++sub[1][d(E::key(chunk[i + 1]))];
      ++sub[2][d(E::key(chunk[i + 2]))];
      ++sub[3][d(E::key(chunk[i + 3]))];
    }
    for (; i < end; ++i) {
      ++sub[0][d(E::key(chunk[i]))];
    }
    for (std::size_t v = 0; v < 256; ++v) {
      hist[v] += std::uint64_t{sub[0][v]} + sub[1][v] + sub[2][v] + sub[3][v];
    }
  }
  return hist;
}

// Places one chunk's entries (or, on the last pass, only their indices)
// at the chunk's running positions per digit, in chunk order.
template <class E, Write W, class Out>
void radix_scatter_chunk(const typename E::Entry* chunk, std::size_t len, Digit d,
                         const RadixHistogram& offsets, Out* dst) noexcept {
  alignas(64) std::uint64_t cursor[256];
  std::memcpy(cursor, offsets.data(), sizeof cursor);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t pos = cursor[d(E::key(chunk[i]))]++;
    if constexpr (W == Write::Indices) {
      dst[pos] = E::idx(chunk[i]);
    } else {
      dst[pos] = chunk[i];
    }
  }
}

// One parallel pass from src to dst: histograms per chunk, the chunk
// offsets on the calling thread, the scatter per chunk.
template <class E, Write W, class Out>
void parallel_pass(const typename E::Entry* src, std::size_t len, const ChunkPlan& plan, Digit d,
                   Out* dst) {
  std::vector<RadixHistogram> tables = platform::collect_exactly(plan.count, [&](std::size_t c) {
    return radix_histogram_chunk<E>(src + plan.begin(c), plan.end(c, len) - plan.begin(c), d);
  });
  // Chunk c's offset for digit v: the entries of digits below v, plus those
  // of digit v in chunks 0 to c - 1.
  std::uint64_t starts[256];
  std::uint64_t sum = 0;
  for (std::size_t v = 0; v < 256; ++v) {
    starts[v] = sum;
    for (const RadixHistogram& h : tables) {
      sum += h[v];
    }
  }
  platform::check_invariant(sum == len, "radix sort histograms do not add up");
  for (RadixHistogram& h : tables) {
    for (std::size_t v = 0; v < 256; ++v) {
      const std::uint64_t count = h[v];
      h[v] = starts[v];
      starts[v] += count;
    }
  }
  platform::parallel_for_each_index(0, plan.count, [&](std::size_t c) {
    radix_scatter_chunk<E, W>(src + plan.begin(c), plan.end(c, len) - plan.begin(c), d,
                                tables[c], dst);
  });
}

struct OrAnd {
  std::uint64_t all_or = 0;
  std::uint64_t all_and = ~std::uint64_t{0};
};

// The stable order of the entries index_of(0), ..., index_of(len - 1) by
// key_of(entry), in parallel; every entry must be below n_keys (checked).
// key_of yields keys of key_bits bits.
template <class E, class KeyOf, class IndexOf>
std::vector<std::uint64_t> parallel_radix(std::size_t n_keys, const KeyOf& key_of,
                                          unsigned key_bits, std::size_t len,
                                          const IndexOf& index_of) {
  std::vector<std::uint64_t> out(len);
  if (len == 0) {
    return out;
  }
  if (len == 1) {
    out[0] = index_of(0);  // no key is read
    return out;
  }
  using Entry = typename E::Entry;
  const ChunkPlan plan = parallel_chunk_plan(len, platform::thread_count());
  UninitVector<Entry> a(len);
  Entry* pa = a.data();
  // Gather each entry's key (checking the index) and note which bits vary.
  std::vector<OrAnd> bits = platform::collect_exactly(plan.count, [&](std::size_t c) {
    OrAnd acc;
    for (std::size_t i = plan.begin(c), end = plan.end(c, len); i < end; ++i) {
      const std::uint64_t idx = index_of(i);
      if (idx >= n_keys) [[unlikely]] {
        fail_index(idx, n_keys);
      }
      const std::uint64_t k = key_of(idx);
      acc.all_or |= k;
      acc.all_and &= k;
      pa[i] = E::make(k, idx);
    }
    return acc;
  });
  OrAnd total;
  for (const OrAnd& b : bits) {
    total.all_or |= b.all_or;
    total.all_and &= b.all_and;
  }
  const std::vector<Digit> digits = active_digits(key_bits, 8, total.all_or ^ total.all_and);
  if (digits.empty()) {
    platform::parallel_for_ranges(0, len, 1 << 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        out[i] = E::idx(pa[i]);
      }
    });
    return out;
  }
  UninitVector<Entry> b(digits.size() > 1 ? len : 0);
  Entry* src = a.data();
  Entry* dst = b.data();
  for (std::size_t p = 0; p + 1 < digits.size(); ++p) {
    parallel_pass<E, Write::Entries>(src, len, plan, digits[p], dst);
    std::swap(src, dst);
  }
  parallel_pass<E, Write::Indices>(src, len, plan, digits.back(), out.data());
  return out;
}

std::uint64_t identity_index(std::size_t i) noexcept { return i; }

template <class K>
std::vector<std::uint64_t> parallel_perm(std::span<const K> keys) {
  const K* k = keys.data();
  const auto key_of = [k](std::uint64_t i) { return static_cast<std::uint64_t>(k[i]); };
  if constexpr (sizeof(K) == 4) {
    if (keys.size() <= (std::size_t{1} << 32)) {
      return parallel_radix<PackedEntries>(keys.size(), key_of, 32, keys.size(), identity_index);
    }
  }
  return parallel_radix<WideEntries>(keys.size(), key_of, 8 * sizeof(K), keys.size(),
                                     identity_index);
}

}  // namespace

std::vector<std::uint64_t> radix_sort_perm_by_u32(std::span<const std::uint32_t> keys) {
  const std::size_t n = keys.size();
  if (n < RADIX_SORT_MIN_LEN) {
    return comparison_perm(keys);
  }
  const unsigned bits = n >= RADIX16_MIN_LEN ? 16 : 8;
  if (n <= (std::size_t{1} << 32)) {
    return sequential_radix<PackedEntries>(keys, 32, bits);
  }
  return sequential_radix<WideEntries>(keys, 32, bits);
}

std::vector<std::uint64_t> radix_sort_perm_by_u64(std::span<const std::uint64_t> keys) {
  if (keys.size() < RADIX_SORT_MIN_LEN) {
    return comparison_perm(keys);
  }
  return sequential_radix<WideEntries>(keys, 64, 8);
}

std::vector<std::uint64_t> radix_sort_perm_by_u64_for_indices_par(
    std::span<const std::uint64_t> keys, std::span<const std::uint64_t> indices) {
  const std::uint64_t* k = keys.data();
  const std::uint64_t* list = indices.data();
  return parallel_radix<WideEntries>(
      keys.size(), [k](std::uint64_t i) { return k[i]; }, 64, indices.size(),
      [list](std::size_t i) { return list[i]; });
}

std::vector<std::uint64_t> radix_sort_perm_by_i64_par(std::span<const std::int64_t> keys) {
  // Bit 63 inverted maps signed order onto unsigned order.
  const std::int64_t* k = keys.data();
  return parallel_radix<WideEntries>(
      keys.size(),
      [k](std::uint64_t i) { return static_cast<std::uint64_t>(k[i]) ^ 0x8000000000000000ULL; },
      64, keys.size(), identity_index);
}

std::vector<std::uint64_t> radix_sort_perm_by_u32_par(std::span<const std::uint32_t> keys) {
  return parallel_perm(keys);
}

std::vector<std::uint64_t> radix_sort_perm_by_u64_par(std::span<const std::uint64_t> keys) {
  return parallel_perm(keys);
}

}  // namespace native
