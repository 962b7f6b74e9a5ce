// Var, std and median of i64 values.
#include "groupby/engines.hpp"
#include "groupby/single_paths.hpp"

namespace native::groupby {

// The i64 entry points whose results are f64 throughout, since a variance, a root or a median need
// not be whole. Each aggregation comes in three forms: one through engine_order and two through
// firstseen_order, which differ only in the unsigned type given last. The value type stays
// std::int64_t in the template arguments, so any conversion to f64 happens past these calls.
EngineResult<double> parallel_groupby_var_i64(std::span<const std::int64_t> keys,
                                              std::span<const std::int64_t> values) {
  // StdAggF64T takes its values as f64, which holds every integer exactly only up to 2^53. Beyond
  // that, neighbours can merge: 2^53 and 2^53 + 1 both become 2^53, and their variance is 0.
  return engine_order<Agg::Var, std::int64_t>(keys, values);
}

EngineResult<double> parallel_groupby_var_i64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values) {
  return firstseen_order<Agg::Var, std::int64_t, std::uint32_t>(keys, values);
}

EngineResult<double> parallel_groupby_var_i64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values) {
  return firstseen_order<Agg::Var, std::int64_t, std::uint64_t>(keys, values);
}

EngineResult<double> parallel_groupby_std_i64(std::span<const std::int64_t> keys,
                                              std::span<const std::int64_t> values) {
  // The values are rounded to f64 as for var, and a group of one row gives NaN, not 0, because the
  // divisor count - 1 would be 0.
  return engine_order<Agg::Std, std::int64_t>(keys, values);
}

EngineResult<double> parallel_groupby_std_i64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values) {
  return firstseen_order<Agg::Std, std::int64_t, std::uint32_t>(keys, values);
}

EngineResult<double> parallel_groupby_std_i64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values) {
  return firstseen_order<Agg::Std, std::int64_t, std::uint64_t>(keys, values);
}

EngineResult<double> parallel_groupby_median_i64(std::span<const std::int64_t> keys,
                                                 std::span<const std::int64_t> values) {
  // The i64 value type is kept in the call although the result is double.
  return engine_order<Agg::Median, std::int64_t>(keys, values);
}

EngineResult<double> parallel_groupby_median_i64_firstseen_u32(
    std::span<const std::int64_t> keys, std::span<const std::int64_t> values) {
  return firstseen_order<Agg::Median, std::int64_t, std::uint32_t>(keys, values);
}

EngineResult<double> parallel_groupby_median_i64_firstseen_u64(
    std::span<const std::int64_t> keys, std::span<const std::int64_t> values) {
  return firstseen_order<Agg::Median, std::int64_t, std::uint64_t>(keys, values);
}

NATIVE_GROUPBY_RUN_SINGLE(Agg::Var, std::int64_t)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Std, std::int64_t)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Median, std::int64_t)

}  // namespace native::groupby
