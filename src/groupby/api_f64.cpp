// Sum, mean, prod and median of f64 values.
#include "groupby/engines.hpp"
#include "groupby/single_paths.hpp"

namespace native::groupby {

// The f64 entry points for four aggregations, each a fixed choice of template arguments that
// passes its spans on and returns the result as it comes. The plain functions go through
// engine_order; median also has two forms that go through firstseen_order.
EngineResult<double> parallel_groupby_sum_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values) {
  return engine_order<Agg::Sum, double>(keys, values);
}

EngineResult<double> parallel_groupby_mean_f64(std::span<const std::int64_t> keys,
                                               std::span<const double> values) {
  // The divisor is the count of values that are not NaN: 1, NaN and 3 give 4 / 2 = 2, and a group
  // of NaN alone gives EMPTY_GROUP_NAN.
  return engine_order<Agg::Mean, double>(keys, values);
}

EngineResult<double> parallel_groupby_prod_f64(std::span<const std::int64_t> keys,
                                               std::span<const double> values) {
  // ProdAggF64 has no merge, so the path taken for this pair must fold each group in row order in
  // one place.
  return engine_order<Agg::Prod, double>(keys, values);
}

EngineResult<double> parallel_groupby_median_f64(std::span<const std::int64_t> keys,
                                                 std::span<const double> values) {
  return engine_order<Agg::Median, double>(keys, values);
}

EngineResult<double> parallel_groupby_median_f64_firstseen_u32(std::span<const std::int64_t> keys,
                                                               std::span<const double> values) {
  // The last argument is all that separates this from the u64 form.
  return firstseen_order<Agg::Median, double, std::uint32_t>(keys, values);
}

EngineResult<double> parallel_groupby_median_f64_firstseen_u64(std::span<const std::int64_t> keys,
                                                               std::span<const double> values) {
  return firstseen_order<Agg::Median, double, std::uint64_t>(keys, values);
}

NATIVE_GROUPBY_RUN_SINGLE(Agg::Sum, double)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Mean, double)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Prod, double)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Median, double)

}  // namespace native::groupby
