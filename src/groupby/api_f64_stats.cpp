// Min, max, var and std of f64 values.
#include "groupby/engines.hpp"
#include "groupby/single_paths.hpp"

namespace native::groupby {

// The f64 entry points for the extremes and the spread of each group, all of them thin choices of
// template arguments. Every aggregation has a form through engine_order; var and std also have
// forms through firstseen_order, with a 32-bit or a 64-bit unsigned type as last argument. Keys,
// values and any error pass through untouched.
EngineResult<double> parallel_groupby_min_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values) {
  return engine_order<Agg::Min, double>(keys, values);
}

EngineResult<double> parallel_groupby_max_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values) {
  return engine_order<Agg::Max, double>(keys, values);
}

EngineResult<double> parallel_groupby_var_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values) {
  // The divisor is count - 1: for 2 and 4 the mean moves from 2 to 3, m2 becomes (4 - 3) * 2 = 2,
  // and the variance is 2 / 1 = 2. A group with fewer than two values that are not NaN gives NaN.
  return engine_order<Agg::Var, double>(keys, values);
}

EngineResult<double> parallel_groupby_var_f64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const double> values) {
  return firstseen_order<Agg::Var, double, std::uint32_t>(keys, values);
}

EngineResult<double> parallel_groupby_var_f64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const double> values) {
  return firstseen_order<Agg::Var, double, std::uint64_t>(keys, values);
}

EngineResult<double> parallel_groupby_std_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values) {
  // Runs the same Welford steps as var and differs only in the finalizer, which takes the square
  // root: 2 and 4 give about 1.414. A NaN variance stays NaN.
  return engine_order<Agg::Std, double>(keys, values);
}

EngineResult<double> parallel_groupby_std_f64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const double> values) {
  return firstseen_order<Agg::Std, double, std::uint32_t>(keys, values);
}

EngineResult<double> parallel_groupby_std_f64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const double> values) {
  return firstseen_order<Agg::Std, double, std::uint64_t>(keys, values);
}

NATIVE_GROUPBY_RUN_SINGLE(Agg::Min, double)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Max, double)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Var, double)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Std, double)

}  // namespace native::groupby
