// Count of f64 and of i64 values.
#include "groupby/engines.hpp"
#include "groupby/single_paths.hpp"

namespace native::groupby {

// The count entry points for the two value types. Each fixes the aggregation and value type as
// template arguments and returns what engine_order gives, with no counting of its own.
EngineResult<std::int64_t> parallel_groupby_count_f64(std::span<const std::int64_t> keys,
                                                      std::span<const double> values) {
  return engine_order<Agg::Count, double>(keys, values);
}

// Gives i64 counts like the f64 version, but CountAggI64 counts every row, where CountAggF64
// leaves NaN out.
EngineResult<std::int64_t> parallel_groupby_count_i64(std::span<const std::int64_t> keys,
                                                      std::span<const std::int64_t> values) {
  return engine_order<Agg::Count, std::int64_t>(keys, values);
}

NATIVE_GROUPBY_RUN_SINGLE(Agg::Count, double)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Count, std::int64_t)

}  // namespace native::groupby
