// The two orders of a multi-key result: ascending by key tuple, and by the
// first row of each group (first-seen order).
#pragma once

#include <cstdint>
#include <span>

#include "radix_groupby/result.hpp"

namespace native {

// Group a before group b of one result: key rows compared value by value
// from column 0 as signed integers, the first unequal pair deciding; equal
// rows by smaller group index. A strict total order on the group indices.
// Both rows must lie within keys_flat (checked; fatal otherwise).
bool compare_key_rows(std::span<const std::int64_t> keys_flat, std::uint64_t n_keys,
                      std::uint64_t a, std::uint64_t b) noexcept;

// Puts the groups into ascending key-tuple order: keys_flat and values are
// rebuilt, n_keys is kept and `order` is left absent (a pending permutation
// is dropped unread: the groups' key rows are distinct, so the sorted order
// does not depend on their stored order). keys_flat must hold
// n_groups * n_keys values (checked; fatal otherwise). Allocation failure
// throws std::bad_alloc.
template <class V>
void sort_groupby_result(MultiGroupByResult<V>& result);

// The same order, but above EAGER_REORDER_MAX_CELLS key values (or when
// n_groups * n_keys overflows) keys_flat and values are kept as they are
// and `order` holds the permutation, for the conversion to apply while it
// writes the output arrays; at most that many, as sort_groupby_result.
template <class V>
void sort_groupby_result_deferred(MultiGroupByResult<V>& result);

// Puts a first-seen result (order absent) into ascending order of its
// groups' first rows, first_seen_rows[g] being group g's smallest row
// (distinct, one per group; the count is checked). Up to
// EAGER_REORDER_MAX_CELLS key values the vectors are rebuilt at once and
// `order` stays absent; above (or when n_groups * n_keys overflows) they
// are kept and `order` holds the permutation. Zero groups: nothing changes.
template <class V>
void reorder_result_by_first_seen_u32(MultiGroupByResult<V>& result,
                                      std::span<const std::uint32_t> first_seen_rows);
template <class V>
void reorder_result_by_first_seen_u64(MultiGroupByResult<V>& result,
                                      std::span<const std::uint64_t> first_seen_rows);

#define NATIVE_DECLARE_RESULT_ORDER(V)                                                      \
  extern template void sort_groupby_result<V>(MultiGroupByResult<V>&);                      \
  extern template void sort_groupby_result_deferred<V>(MultiGroupByResult<V>&);             \
  extern template void reorder_result_by_first_seen_u32<V>(MultiGroupByResult<V>&,          \
                                                           std::span<const std::uint32_t>); \
  extern template void reorder_result_by_first_seen_u64<V>(MultiGroupByResult<V>&,          \
                                                           std::span<const std::uint64_t>);
NATIVE_DECLARE_RESULT_ORDER(double)
NATIVE_DECLARE_RESULT_ORDER(std::int64_t)
#undef NATIVE_DECLARE_RESULT_ORDER

}  // namespace native
