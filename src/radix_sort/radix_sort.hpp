// Stable permutation sorts.
//
// Each sort returns positions (or the entries of a given index list)
// ordered by ascending unsigned key, equal keys keeping their order. That
// order is unique, so whichever path serves an input (comparison sort,
// 8-bit or 16-bit digits, any chunking or thread count) never shows in a
// result.
//
// The LSD radix passes carry each entry's key beside its index (packed into
// one word when the key range leaves room), so a pass reads its source in
// order instead of gathering keys through the indices. Keys are taken
// relative to the smallest one, so only the bits in which keys can differ
// get passes: a pass over a digit that is the same for every key would be
// a stable identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "radix_sort/chunking.hpp"

namespace native {

// The smallest input that is radix-sorted; shorter ones are sorted by
// comparison.
inline constexpr std::size_t RADIX_SORT_MIN_LEN = 2048;

// Position a before position b: keys[a] < keys[b], or equal keys and a < b.
// A strict total order on the positions (both must be below keys.size()).
template <class K>
bool compare_key_then_index(std::span<const K> keys, std::uint64_t a, std::uint64_t b) noexcept {
  const K ka = keys[a];
  const K kb = keys[b];
  return ka < kb || (ka == kb && a < b);
}

// The stable ascending permutation of the keys' positions, on the calling
// thread only.
std::vector<std::uint64_t> radix_sort_perm_by_u32(std::span<const std::uint32_t> keys);
std::vector<std::uint64_t> radix_sort_perm_by_u64(std::span<const std::uint64_t> keys);

// The entries of `indices` (each below keys.size(), checked; fatal
// otherwise) reordered stably by keys[entry], in parallel on the caller's
// pool. The list may repeat or omit indices; every entry is placed once.
std::vector<std::uint64_t> radix_sort_perm_by_u64_for_indices_par(
    std::span<const std::uint64_t> keys, std::span<const std::uint64_t> indices);

// The entries of `indices` reordered stably by their own keys: entry j has
// key keys[j] (keys.size() == indices.size(), checked). In parallel.
std::vector<std::uint64_t> radix_sort_indices_by_aligned_keys_par(
    std::span<const std::uint64_t> keys, std::span<const std::uint64_t> indices);

// The stable ascending permutation of signed keys (sign bit flipped onto
// unsigned order), in parallel.
std::vector<std::uint64_t> radix_sort_perm_by_i64_par(std::span<const std::int64_t> keys);

// The stable ascending permutation of u32 or u64 keys, in parallel: the
// permutation radix_sort_perm_by_u32 / _u64 give, for large inputs.
std::vector<std::uint64_t> radix_sort_perm_by_u32_par(std::span<const std::uint32_t> keys);
std::vector<std::uint64_t> radix_sort_perm_by_u64_par(std::span<const std::uint64_t> keys);

}  // namespace native
