// Putting a single-key result into ascending key order or into first-seen
// order (ascending first row). Keys and values move together through one
// permutation; the first rows are only read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "groupby/api.hpp"

namespace native::groupby {

// Ascending signed key order. An empty values vector leaves the result as it
// is. From RADIX_SORT_MIN_LEN keys on, a parallel radix permutation.
template <class V>
void reorder_single_result_by_key(SingleGroupByResult<V>& result);

// Ascending first row; first_rows[i] belongs to group i of the current order.
template <class V>
void reorder_single_result_by_first_seen_u32(SingleGroupByResult<V>& result,
                                             std::span<const std::uint32_t> first_rows);
template <class V>
void reorder_single_result_by_first_seen_u64(SingleGroupByResult<V>& result,
                                             std::span<const std::uint64_t> first_rows);

// The one of the two above for the row-id type.
template <class V>
void reorder_single_result_by_first_seen(SingleGroupByResult<V>& result,
                                         std::span<const std::uint32_t> first_rows) {
  reorder_single_result_by_first_seen_u32(result, first_rows);
}
template <class V>
void reorder_single_result_by_first_seen(SingleGroupByResult<V>& result,
                                         std::span<const std::uint64_t> first_rows) {
  reorder_single_result_by_first_seen_u64(result, first_rows);
}

}  // namespace native::groupby
