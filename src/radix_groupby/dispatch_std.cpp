// The partition-order dispatcher and its kernels for std, over f64 and i64
// values (all eleven key arms of each).
#include "radix_groupby/dispatch_impl.hpp"
#include "radix_groupby/kernel_impl.hpp"

namespace native {

template platform::Expected<MultiGroupByResult<ResultType<Agg::Std, double>>>
radix_groupby_dispatch<Agg::Std, double>(std::span<const std::span<const std::int64_t>>,
                                        std::span<const double>);
template platform::Expected<MultiGroupByResult<ResultType<Agg::Std, std::int64_t>>>
radix_groupby_dispatch<Agg::Std, std::int64_t>(std::span<const std::span<const std::int64_t>>,
                                              std::span<const std::int64_t>);

}  // namespace native
