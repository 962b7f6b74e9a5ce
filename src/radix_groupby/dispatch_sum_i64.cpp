// The partition-order and first-seen dispatchers for sum over i64 values,
// with their kernels for all eleven key arms.
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace native {

// Compiles the sum-over-std::int64_t entry points into this unit through explicit instantiation,
// in partition order and in first-seen order. The value type meets the check in partition_columns,
// which accepts only trivially copyable types of 8 bytes.
template platform::Expected<MultiGroupByResult<ResultType<Agg::Sum, std::int64_t>>>
radix_groupby_dispatch<Agg::Sum, std::int64_t>(KeyColumns, std::span<const std::int64_t>);
// With no group the parts may be an empty vector, for which n_groups() adds up to 0.
template platform::Expected<PartitionedGroups<ResultType<Agg::Sum, std::int64_t>>>
radix_groupby_dispatch_deferred<Agg::Sum, std::int64_t>(KeyColumns, std::span<const std::int64_t>);

template platform::Expected<MultiGroupByResult<ResultType<Agg::Sum, std::int64_t>>>
radix_groupby_dispatch_firstseen_u32<Agg::Sum, std::int64_t>(KeyColumns, std::span<const std::int64_t>);
template platform::Expected<MultiGroupByResult<ResultType<Agg::Sum, std::int64_t>>>
radix_groupby_dispatch_firstseen_u64<Agg::Sum, std::int64_t>(KeyColumns, std::span<const std::int64_t>);

// Values travel as 64-bit words in FirstSeenGroups, whose template argument keeps the type they
// are read back as.
template platform::Expected<FirstSeenGroups<ResultType<Agg::Sum, std::int64_t>>>
radix_groupby_dispatch_firstseen_deferred_u32<Agg::Sum, std::int64_t>(KeyColumns, std::span<const std::int64_t>);
template platform::Expected<FirstSeenGroups<ResultType<Agg::Sum, std::int64_t>>>
radix_groupby_dispatch_firstseen_deferred_u64<Agg::Sum, std::int64_t>(KeyColumns, std::span<const std::int64_t>);

}  // namespace native
