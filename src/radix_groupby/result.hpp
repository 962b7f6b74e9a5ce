// The result of a multi-key group-by, as every dispatcher hands it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "radix_sort/buffer.hpp"

namespace native {

// The largest number of key values (n_groups * n_keys) that a first-seen
// reorder applies at once, and that the conversion hands to NumPy without
// copying; larger results carry a pending permutation in `order`.
inline constexpr std::uint64_t EAGER_REORDER_MAX_CELLS = 200000;

// The two buffers are written in full by whoever builds them (in parallel
// for large results), so they are never zero-filled first.
template <class V>
struct MultiGroupByResult {
  // The key rows of all groups, group after group: group g holds positions
  // g * n_keys to g * n_keys + n_keys - 1, in key-column order.
  UninitVector<std::int64_t> keys_flat;
  // One aggregated value per group, in the same group order; its length is
  // the group count.
  UninitVector<V> values;
  // Absent: keys_flat and values stand in the final order. Present: output
  // place g shows stored group (*order)[g]; one entry per group.
  std::optional<std::vector<std::uint64_t>> order;
  // The number of key columns of the call.
  std::uint64_t n_keys = 0;

  std::size_t n_groups() const noexcept { return values.size(); }
};

// n_groups * n_keys, or nothing when the product does not fit in 64 bits.
inline std::optional<std::uint64_t> key_cell_count(std::uint64_t n_groups,
                                                   std::uint64_t n_keys) noexcept {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(n_groups, n_keys, &cells)) {
    return std::nullopt;
  }
  return cells;
}

}  // namespace native
