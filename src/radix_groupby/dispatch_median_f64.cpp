// The partition-order dispatcher for median over f64 values, with its kernels
// for all eleven key arms.
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace native {

template platform::Expected<MultiGroupByResult<ResultType<Agg::Median, double>>>
radix_groupby_dispatch<Agg::Median, double>(KeyColumns, std::span<const double>);
template platform::Expected<PartitionedGroups<ResultType<Agg::Median, double>>>
radix_groupby_dispatch_deferred<Agg::Median, double>(KeyColumns, std::span<const double>);

}  // namespace native
