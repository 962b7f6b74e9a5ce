// The partition-order and first-seen dispatchers for count over f64 values,
// with their kernels for all eleven key arms.
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace native {

// Explicit instantiation definitions that match the extern template declarations in dispatch.hpp;
// drop one and units calling that form no longer link.
template platform::Expected<MultiGroupByResult<ResultType<Agg::Count, double>>>
radix_groupby_dispatch<Agg::Count, double>(KeyColumns, std::span<const double>);
template platform::Expected<PartitionedGroups<ResultType<Agg::Count, double>>>
radix_groupby_dispatch_deferred<Agg::Count, double>(KeyColumns, std::span<const double>);

// The key-length check runs before the row limit, so 4294967296 rows with a short key column
// report the mismatch, not the limit.
template platform::Expected<MultiGroupByResult<ResultType<Agg::Count, double>>>
radix_groupby_dispatch_firstseen_u32<Agg::Count, double>(KeyColumns, std::span<const double>);
template platform::Expected<MultiGroupByResult<ResultType<Agg::Count, double>>>
radix_groupby_dispatch_firstseen_u64<Agg::Count, double>(KeyColumns, std::span<const double>);

// The deferred result carries no key words: keys are read from the input columns at each group's
// first row, so those columns must outlive it until then.
template platform::Expected<FirstSeenGroups<ResultType<Agg::Count, double>>>
radix_groupby_dispatch_firstseen_deferred_u32<Agg::Count, double>(KeyColumns, std::span<const double>);
template platform::Expected<FirstSeenGroups<ResultType<Agg::Count, double>>>
radix_groupby_dispatch_firstseen_deferred_u64<Agg::Count, double>(KeyColumns, std::span<const double>);

}  // namespace native
