// The partition-order and first-seen dispatchers for sum over f64 values,
// with their kernels for all eleven key arms.
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace native {

// Compiles the sum-over-double entry points into this unit through explicit instantiation. The
// immediate forms return a finished MultiGroupByResult, the deferred ones an intermediate that the
// caller still has to write out.
template platform::Expected<MultiGroupByResult<ResultType<Agg::Sum, double>>>
radix_groupby_dispatch<Agg::Sum, double>(KeyColumns, std::span<const double>);
// PartitionedGroups gives n_groups() before any concatenation, so output buffers can be sized
// first and then filled directly.
template platform::Expected<PartitionedGroups<ResultType<Agg::Sum, double>>>
radix_groupby_dispatch_deferred<Agg::Sum, double>(KeyColumns, std::span<const double>);

// For std::uint32_t row ids row_limit_error accepts 4294967295 rows and refuses 4294967296.
template platform::Expected<MultiGroupByResult<ResultType<Agg::Sum, double>>>
radix_groupby_dispatch_firstseen_u32<Agg::Sum, double>(KeyColumns, std::span<const double>);
template platform::Expected<MultiGroupByResult<ResultType<Agg::Sum, double>>>
radix_groupby_dispatch_firstseen_u64<Agg::Sum, double>(KeyColumns, std::span<const double>);

template platform::Expected<FirstSeenGroups<ResultType<Agg::Sum, double>>>
radix_groupby_dispatch_firstseen_deferred_u32<Agg::Sum, double>(KeyColumns, std::span<const double>);
template platform::Expected<FirstSeenGroups<ResultType<Agg::Sum, double>>>
radix_groupby_dispatch_firstseen_deferred_u64<Agg::Sum, double>(KeyColumns, std::span<const double>);

}  // namespace native
