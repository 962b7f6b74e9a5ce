// Multi-key group keys and the row hash.
//
// A multi-key group-by groups rows by the tuple of their values in the key
// columns. `FixedKey<N>` holds such a tuple for exactly N = 1 to 10 columns
// as a plain value; `CompositeKey` holds any number of values (10 of them
// without heap storage). Both offer `key_words` so that they serve directly
// as keys of the platform's seeded hash maps.
//
// The row hash is a keyed 64-bit hash of one row's key values in column
// order. Its only job is to pick the row's partition (its low 10 bits), so
// that every group lies wholly inside one of NUM_PARTITIONS partitions. It
// is never the hash of a map: maps hash their keys with their own seeds.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "platform/fatal.hpp"
#include "platform/hash_map.hpp"
#include "platform/small_vector.hpp"

namespace native {

// One key column: contiguous i64 values, borrowed read-only.
using KeyColumn = std::span<const std::int64_t>;
// The key columns of one call, in the caller's order.
using KeyColumns = std::span<const KeyColumn>;

inline constexpr std::size_t MAX_FIXED_KEY_WIDTH = 10;
inline constexpr std::size_t COMPOSITE_INLINE_VALUES = 10;

// ---------------------------------------------------------------------------
// Keys

// Exactly N key values, value i from key column i.
template <std::size_t N>
struct FixedKey {
  static_assert(N >= 1 && N <= MAX_FIXED_KEY_WIDTH, "FixedKey holds 1 to 10 values");
  static constexpr std::size_t width = N;

  std::array<std::int64_t, N> values;

  friend bool operator==(const FixedKey& a, const FixedKey& b) noexcept {
    // One fixed-size comparison of N * 8 bytes; equal bit patterns are
    // equal signed values.
    return std::memcmp(a.values.data(), b.values.data(), sizeof(a.values)) == 0;
  }
};

template <std::size_t N>
const std::array<std::int64_t, N>& key_words(const FixedKey<N>& key) noexcept {
  return key.values;
}

// Any number of key values (zero included) in column order.
struct CompositeKey {
  platform::SmallVector<std::int64_t, COMPOSITE_INLINE_VALUES> values;

  // Copies and moves are out of line: inlined into a caller, the small
  // vector's move from inline storage draws a false -Wstringop-overread
  // from GCC. Composite keys serve only unusual column counts, so the call
  // costs nothing that matters.
  CompositeKey() = default;
  CompositeKey(const CompositeKey& other);
  CompositeKey(CompositeKey&& other) noexcept;
  CompositeKey& operator=(const CompositeKey& other);
  CompositeKey& operator=(CompositeKey&& other) noexcept;
  ~CompositeKey() = default;

  friend bool operator==(const CompositeKey& a, const CompositeKey& b) noexcept {
    return a.values.size() == b.values.size() &&
           (a.values.empty() ||
            std::memcmp(a.values.data(), b.values.data(),
                        a.values.size() * sizeof(std::int64_t)) == 0);
  }
};

inline std::span<const std::int64_t> key_words(const CompositeKey& key) noexcept {
  return {key.values.data(), key.values.size()};
}

template <class Key>
struct is_fixed_key : std::false_type {};
template <std::size_t N>
struct is_fixed_key<FixedKey<N>> : std::true_type {};
template <class Key>
inline constexpr bool is_fixed_key_v = is_fixed_key<Key>::value;

// N for FixedKey<N>, 0 for CompositeKey.
template <class Key>
inline constexpr std::size_t fixed_key_width_v = 0;
template <std::size_t N>
inline constexpr std::size_t fixed_key_width_v<FixedKey<N>> = N;

namespace detail {

[[noreturn]] void fail_key_width(std::size_t width, std::size_t n_cols) noexcept;
[[noreturn]] void fail_row_index(std::uint64_t row, std::size_t column,
                                 std::size_t length) noexcept;

inline void check_key_width(std::size_t width, KeyColumns key_cols) noexcept {
  if (key_cols.size() < width) [[unlikely]] {
    fail_key_width(width, key_cols.size());
  }
}

inline void check_row(std::uint64_t row, KeyColumns key_cols, std::size_t c) noexcept {
  if (row >= key_cols[c].size()) [[unlikely]] {
    fail_row_index(row, c, key_cols[c].size());
  }
}

}  // namespace detail

// The FixedKey of row `row`: checks that at least N columns are given and
// that the row lies inside each of the first N, then reads them. Columns
// beyond the N-th are ignored.
template <std::size_t N>
FixedKey<N> extract_fixed_key(KeyColumns key_cols, std::uint64_t row) noexcept {
  detail::check_key_width(N, key_cols);
  for (std::size_t c = 0; c < N; ++c) {
    detail::check_row(row, key_cols, c);
  }
  FixedKey<N> key;
  for (std::size_t c = 0; c < N; ++c) {
    key.values[c] = key_cols[c][row];
  }
  return key;
}

// The CompositeKey of row `row` over all given columns. Beyond 10 columns
// one heap allocation of exactly n_cols values is made (std::bad_alloc or
// std::length_error propagate).
CompositeKey extract_key(KeyColumns key_cols, std::uint64_t row);

// The key of type Key for row `row`: the fixed build for FixedKey<N>,
// `extract_key` for CompositeKey.
template <class Key>
Key make_key(KeyColumns key_cols, std::uint64_t row) {
  if constexpr (is_fixed_key_v<Key>) {
    return extract_fixed_key<Key::width>(key_cols, row);
  } else {
    static_assert(std::is_same_v<Key, CompositeKey>);
    return extract_key(key_cols, row);
  }
}

// ---------------------------------------------------------------------------
// Row hash

inline constexpr std::size_t NUM_PARTITIONS = 1024;
inline constexpr std::uint64_t PARTITION_MASK = NUM_PARTITIONS - 1;
inline constexpr std::uint64_t ROW_HASH_MULTIPLIER = 0x5851f42d4c957f2dULL;

// The mixing step and the process-wide seed block (HASH_SEEDS) are the
// platform's; the row hash uses words 0 (k0) and 1 (k1) of the block.
using platform::fold_multiply;
using platform::hash_seeds;

struct RowHashSeeds {
  std::uint64_t k0;  // multiplier of the finish
  std::uint64_t k1;  // starting state
};

// The row-hash seeds of this process (drawn at first use).
inline RowHashSeeds row_hash_seeds() noexcept {
  const auto& s = hash_seeds();
  return RowHashSeeds{s[0], s[1]};
}

// One column step: state' = fold(state XOR value, multiplier). The value
// enters as its two's-complement bit pattern.
inline std::uint64_t row_hash_mix(std::uint64_t state, std::int64_t value) noexcept {
  return fold_multiply(state ^ static_cast<std::uint64_t>(value), ROW_HASH_MULTIPLIER);
}

// The finish: fold(state, k0) rotated left by the state's low 6 bits.
inline std::uint64_t row_hash_finish(std::uint64_t state, std::uint64_t k0) noexcept {
  return std::rotl(fold_multiply(state, k0), static_cast<int>(state & 63));
}

// The row hash of the given values in order (no length prefix).
inline std::uint64_t row_hash_of_values(std::span<const std::int64_t> values,
                                        RowHashSeeds seeds) noexcept {
  std::uint64_t s = seeds.k1;
  for (std::int64_t v : values) {
    s = row_hash_mix(s, v);
  }
  return row_hash_finish(s, seeds.k0);
}

// The row hash of row `row` over key columns 0 to N - 1, with explicit
// seeds. Checks the column count and the row against each column first.
template <std::size_t N>
std::uint64_t compute_hash_fixed(KeyColumns key_cols, std::uint64_t row,
                                 RowHashSeeds seeds) noexcept {
  static_assert(N >= 1 && N <= MAX_FIXED_KEY_WIDTH);
  detail::check_key_width(N, key_cols);
  for (std::size_t c = 0; c < N; ++c) {
    detail::check_row(row, key_cols, c);
  }
  std::uint64_t s = seeds.k1;
  for (std::size_t c = 0; c < N; ++c) {
    s = row_hash_mix(s, key_cols[c][row]);
  }
  return row_hash_finish(s, seeds.k0);
}

// The same with this process's seeds.
template <std::size_t N>
std::uint64_t compute_hash_fixed(KeyColumns key_cols, std::uint64_t row) noexcept {
  return compute_hash_fixed<N>(key_cols, row, row_hash_seeds());
}

// The row hash of row `row` over all given columns (any number), with
// explicit seeds; each column's bound is checked before its value is mixed.
inline std::uint64_t compute_hash_composite(KeyColumns key_cols, std::uint64_t row,
                                            RowHashSeeds seeds) noexcept {
  std::uint64_t s = seeds.k1;
  for (std::size_t c = 0; c < key_cols.size(); ++c) {
    detail::check_row(row, key_cols, c);
    s = row_hash_mix(s, key_cols[c][row]);
  }
  return row_hash_finish(s, seeds.k0);
}

inline std::uint64_t compute_hash_composite(KeyColumns key_cols, std::uint64_t row) noexcept {
  return compute_hash_composite(key_cols, row, row_hash_seeds());
}

// The row hash of the key type's form: compute_hash_fixed<N> for
// FixedKey<N>, compute_hash_composite for CompositeKey.
template <class Key>
std::uint64_t compute_hash(KeyColumns key_cols, std::uint64_t row, RowHashSeeds seeds) noexcept {
  if constexpr (is_fixed_key_v<Key>) {
    return compute_hash_fixed<Key::width>(key_cols, row, seeds);
  } else {
    static_assert(std::is_same_v<Key, CompositeKey>);
    return compute_hash_composite(key_cols, row, seeds);
  }
}

// ---------------------------------------------------------------------------
// Row-hash pass

// hashes[r] = the row hash of row r, for every r < hashes.size(), computed in
// parallel on the caller's pool. Key is FixedKey<1..10> (hashes the first N
// columns) or CompositeKey (hashes all columns). Every hashed column must
// hold at least hashes.size() values (checked; fatal otherwise). With no row
// nothing is read or checked. The array does not depend on the thread count.
template <class Key>
void compute_row_hashes(std::span<std::uint64_t> hashes, KeyColumns key_cols,
                        RowHashSeeds seeds);

template <class Key>
void compute_row_hashes(std::span<std::uint64_t> hashes, KeyColumns key_cols) {
  compute_row_hashes<Key>(hashes, key_cols, row_hash_seeds());
}

#define NATIVE_FOR_EACH_KEY_TYPE(X)                                                         \
  X(FixedKey<1>) X(FixedKey<2>) X(FixedKey<3>) X(FixedKey<4>) X(FixedKey<5>)                \
  X(FixedKey<6>) X(FixedKey<7>) X(FixedKey<8>) X(FixedKey<9>) X(FixedKey<10>)               \
  X(CompositeKey)

#define NATIVE_DECLARE_ROW_HASHES(K)                                                        \
  extern template void compute_row_hashes<K>(std::span<std::uint64_t>, KeyColumns,          \
                                             RowHashSeeds);
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_DECLARE_ROW_HASHES)
#undef NATIVE_DECLARE_ROW_HASHES

namespace detail {
// Checks, once for a whole pass over n rows, what the per-row checks of the
// key type's hash would check for every row: the column count (fixed forms)
// and that each hashed column holds at least n values. Nothing for n = 0.
template <class Key>
void check_columns_cover(KeyColumns key_cols, std::size_t n) noexcept {
  if (n == 0) {
    return;
  }
  std::size_t width = key_cols.size();
  if constexpr (is_fixed_key_v<Key>) {
    check_key_width(Key::width, key_cols);
    width = Key::width;
  }
  for (std::size_t c = 0; c < width; ++c) {
    check_row(n - 1, key_cols, c);
  }
}
}  // namespace detail

}  // namespace native
