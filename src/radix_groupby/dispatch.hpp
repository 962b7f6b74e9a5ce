// The multi-key group-by in partition order and in first-seen order, as the
// multi-key entry points call it: one function per aggregation, value type
// and order.
//
// Runs with the interpreter lock released and touches no Python object. The
// input errors it returns are the key-column length mismatch text and, with
// 32-bit first rows, the row limit;
// allocation failure (and a result size beyond the address space) throws
// std::bad_alloc; broken invariants are fatal.
#pragma once

#include <cstdint>
#include <span>

#include "aggregation/agg_kind.hpp"
#include "platform/expected.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/result.hpp"

namespace native {

// Groups `values` by the tuple of `key_cols` (column 0 first) and returns one
// group per distinct tuple, in partition order (unspecified, and it may differ
// between two identical calls), `order` absent and n_keys = key_cols.size().
// 1 to 10 key columns use fixed-width keys, any other count (0 included) the
// variable-length key, with the same groups and values. Var, std and median
// answer zero rows at once with the empty result. Instantiated for every A and
// V in {double, std::int64_t}.
template <Agg A, class V>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values);

// The same group-by up to the concatenation: the groups still in their
// partitions, which collect_partitioned_groups (engine.hpp) turns into
// exactly the result above, and write_partitioned_groups writes column by
// column into buffers of the caller's. The same error, at the same point.
template <Agg A, class V>
platform::Expected<PartitionedGroups<ResultType<A, V>>> radix_groupby_dispatch_deferred(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values);

// The same groups in first-seen order: ascending by each group's smallest
// row index, the group of row 0 first. The length check comes first; then
// the 32-bit form refuses more than 4294967295 rows with "idx32 kernel
// requires n_rows <= u32::MAX" before anything is allocated (the 64-bit form
// has no limit). The groups stand in their final order (`order` absent),
// whatever their number. Var, std and median answer
// zero rows with the empty result, the others give the same result through
// the whole pipeline. Instantiated for every A and V in {double,
// std::int64_t}.
template <Agg A, class V>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch_firstseen_u32(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values);
template <Agg A, class V>
platform::Expected<MultiGroupByResult<ResultType<A, V>>> radix_groupby_dispatch_firstseen_u64(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values);

// The same first-seen group-by up to the final arrays: each group's value
// and first row in first-seen order, which first_seen_result (engine.hpp)
// turns into exactly the result above and
// write_first_seen_groups writes column by column into buffers of the
// caller's. The same errors, at the same points.
template <Agg A, class V>
platform::Expected<FirstSeenGroups<ResultType<A, V>>> radix_groupby_dispatch_firstseen_deferred_u32(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values);
template <Agg A, class V>
platform::Expected<FirstSeenGroups<ResultType<A, V>>> radix_groupby_dispatch_firstseen_deferred_u64(
    std::span<const std::span<const std::int64_t>> key_cols, std::span<const V> values);

// Each dispatcher is instantiated once, in the unit of its aggregation and
// value type (dispatch_<agg>_<type>.cpp); other units that see the
// definitions (dispatch_impl.hpp, included by tests of the stages) link to
// those instead of compiling the whole pipeline again.
#define NATIVE_DISPATCH_EXTERN(A, V)                                                           \
  extern template platform::Expected<MultiGroupByResult<ResultType<A, V>>>                     \
  radix_groupby_dispatch<A, V>(std::span<const std::span<const std::int64_t>>,                 \
                               std::span<const V>);                                            \
  extern template platform::Expected<PartitionedGroups<ResultType<A, V>>>                      \
  radix_groupby_dispatch_deferred<A, V>(std::span<const std::span<const std::int64_t>>,        \
                                        std::span<const V>);                                   \
  extern template platform::Expected<MultiGroupByResult<ResultType<A, V>>>                     \
  radix_groupby_dispatch_firstseen_u32<A, V>(std::span<const std::span<const std::int64_t>>,   \
                                             std::span<const V>);                              \
  extern template platform::Expected<MultiGroupByResult<ResultType<A, V>>>                     \
  radix_groupby_dispatch_firstseen_u64<A, V>(std::span<const std::span<const std::int64_t>>,   \
                                             std::span<const V>);                              \
  extern template platform::Expected<FirstSeenGroups<ResultType<A, V>>>                        \
  radix_groupby_dispatch_firstseen_deferred_u32<A, V>(                                         \
      std::span<const std::span<const std::int64_t>>, std::span<const V>);                     \
  extern template platform::Expected<FirstSeenGroups<ResultType<A, V>>>                        \
  radix_groupby_dispatch_firstseen_deferred_u64<A, V>(                                         \
      std::span<const std::span<const std::int64_t>>, std::span<const V>);
#define NATIVE_DISPATCH_EXTERN_BOTH(A) \
  NATIVE_DISPATCH_EXTERN(A, double)    \
  NATIVE_DISPATCH_EXTERN(A, std::int64_t)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Sum)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Mean)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Count)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Prod)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Min)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Max)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Var)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Std)
NATIVE_DISPATCH_EXTERN_BOTH(Agg::Median)
#undef NATIVE_DISPATCH_EXTERN_BOTH
#undef NATIVE_DISPATCH_EXTERN

}  // namespace native
