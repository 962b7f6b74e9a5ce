// GCC reports a false -Wstringop-overread inside the small vector's move
// from inline storage once it is inlined; the key's copies and moves live
// here, out of line, so that no caller inlines it.
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include "radix_groupby/keys.hpp"

#include "platform/pool.hpp"

namespace native {
namespace detail {

void fail_key_width(std::size_t width, std::size_t n_cols) noexcept {
  platform::fatal(platform::format_message(
      "key width {} out of range for a list of {} key columns", width, n_cols));
}

void fail_row_index(std::uint64_t row, std::size_t column, std::size_t length) noexcept {
  platform::fatal(platform::format_message(
      "row index {} out of range for key column {} of length {}", row, column, length));
}

}  // namespace detail

CompositeKey::CompositeKey(const CompositeKey& other) : values(other.values) {}
CompositeKey::CompositeKey(CompositeKey&& other) noexcept : values(std::move(other.values)) {}
CompositeKey& CompositeKey::operator=(const CompositeKey& other) {
  values = other.values;
  return *this;
}
CompositeKey& CompositeKey::operator=(CompositeKey&& other) noexcept {
  values = std::move(other.values);
  return *this;
}

CompositeKey extract_key(KeyColumns key_cols, std::uint64_t row) {
  CompositeKey key;
  if (key_cols.size() > COMPOSITE_INLINE_VALUES) {
    key.values.reserve(key_cols.size());
  }
  for (std::size_t c = 0; c < key_cols.size(); ++c) {
    detail::check_row(row, key_cols, c);
    key.values.push_back(key_cols[c][row]);
  }
  return key;
}

namespace {

// Rows per task of the pass; pieces this long keep scheduling overhead far
// below the hashing work while leaving enough pieces to balance the load.
constexpr std::size_t HASH_PASS_GRAIN = 16384;

// Hashes rows [lo, hi) of N columns whose bounds have been checked.
template <std::size_t N>
void hash_rows_fixed(const std::int64_t* const* cols, std::uint64_t* out, std::size_t lo,
                     std::size_t hi, RowHashSeeds seeds) noexcept {
  for (std::size_t r = lo; r < hi; ++r) {
    std::uint64_t s = seeds.k1;
    for (std::size_t c = 0; c < N; ++c) {
      s = row_hash_mix(s, cols[c][r]);
    }
    out[r] = row_hash_finish(s, seeds.k0);
  }
}

void hash_rows_composite(const std::int64_t* const* cols, std::size_t m, std::uint64_t* out,
                         std::size_t lo, std::size_t hi, RowHashSeeds seeds) noexcept {
  for (std::size_t r = lo; r < hi; ++r) {
    std::uint64_t s = seeds.k1;
    for (std::size_t c = 0; c < m; ++c) {
      s = row_hash_mix(s, cols[c][r]);
    }
    out[r] = row_hash_finish(s, seeds.k0);
  }
}

}  // namespace

template <class Key>
void compute_row_hashes(std::span<std::uint64_t> hashes, KeyColumns key_cols,
                        RowHashSeeds seeds) {
  const std::size_t n = hashes.size();
  if (n == 0) {
    return;
  }
  // The per-row bound checks of the hash, done once for all rows: every
  // row is below n, so a column of at least n values covers them all.
  detail::check_columns_cover<Key>(key_cols, n);
  std::uint64_t* out = hashes.data();
  if constexpr (is_fixed_key_v<Key>) {
    constexpr std::size_t N = Key::width;
    std::array<const std::int64_t*, N> cols;
    for (std::size_t c = 0; c < N; ++c) {
      cols[c] = key_cols[c].data();
    }
    platform::parallel_for_ranges(0, n, HASH_PASS_GRAIN, [&](std::size_t lo, std::size_t hi) {
      hash_rows_fixed<N>(cols.data(), out, lo, hi, seeds);
    });
  } else {
    platform::SmallVector<const std::int64_t*, 16> cols;
    for (const KeyColumn& col : key_cols) {
      cols.push_back(col.data());
    }
    const std::size_t m = cols.size();
    platform::parallel_for_ranges(0, n, HASH_PASS_GRAIN, [&](std::size_t lo, std::size_t hi) {
      hash_rows_composite(cols.data(), m, out, lo, hi, seeds);
    });
  }
}

#define NATIVE_DEFINE_ROW_HASHES(K)                                                        \
  template void compute_row_hashes<K>(std::span<std::uint64_t>, KeyColumns, RowHashSeeds);
NATIVE_FOR_EACH_KEY_TYPE(NATIVE_DEFINE_ROW_HASHES)
#undef NATIVE_DEFINE_ROW_HASHES

}  // namespace native
