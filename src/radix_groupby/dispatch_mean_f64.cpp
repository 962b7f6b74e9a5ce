// The partition-order and first-seen dispatchers for mean over f64 values,
// with their kernels for all eleven key arms.
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace native {

// Emits the mean-over-double entry points as explicit instantiations, so the template bodies of
// the two impl headers are compiled here and other units can link to them from declarations alone.
// Each form takes the key columns and one value span.
template platform::Expected<MultiGroupByResult<ResultType<Agg::Mean, double>>>
radix_groupby_dispatch<Agg::Mean, double>(KeyColumns, std::span<const double>);
template platform::Expected<PartitionedGroups<ResultType<Agg::Mean, double>>>
radix_groupby_dispatch_deferred<Agg::Mean, double>(KeyColumns, std::span<const double>);

template platform::Expected<MultiGroupByResult<ResultType<Agg::Mean, double>>>
radix_groupby_dispatch_firstseen_u32<Agg::Mean, double>(KeyColumns, std::span<const double>);
template platform::Expected<MultiGroupByResult<ResultType<Agg::Mean, double>>>
radix_groupby_dispatch_firstseen_u64<Agg::Mean, double>(KeyColumns, std::span<const double>);

// The returned FirstSeenGroups holds value bits and first rows but no keys, so the input key
// columns must stay alive until the groups are written.
template platform::Expected<FirstSeenGroups<ResultType<Agg::Mean, double>>>
radix_groupby_dispatch_firstseen_deferred_u32<Agg::Mean, double>(KeyColumns, std::span<const double>);
template platform::Expected<FirstSeenGroups<ResultType<Agg::Mean, double>>>
radix_groupby_dispatch_firstseen_deferred_u64<Agg::Mean, double>(KeyColumns, std::span<const double>);

}  // namespace native
