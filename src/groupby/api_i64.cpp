// Sum, mean, prod, min and max of i64 values.
#include "groupby/engines.hpp"
#include "groupby/single_paths.hpp"

namespace native::groupby {

// The i64 entry points whose results, but for the mean, are i64 too. Each picks its aggregation
// and hands the spans to engine_order; no first-seen forms are defined here.
EngineResult<std::int64_t> parallel_groupby_sum_i64(std::span<const std::int64_t> keys,
                                                    std::span<const std::int64_t> values) {
  // The result is the exact sum wrapped to 64 bits, not an error: 2^63 - 1 and 1 give -2^63.
  return engine_order<Agg::Sum, std::int64_t>(keys, values);
}

EngineResult<double> parallel_groupby_mean_i64(std::span<const std::int64_t> keys,
                                               std::span<const std::int64_t> values) {
  // Unlike the sum, the mean does not wrap: two values of 2^63 - 1 have the exact sum 2^64 - 2,
  // which rounds to 2^64 and gives 2^63.
  return engine_order<Agg::Mean, std::int64_t>(keys, values);
}

EngineResult<std::int64_t> parallel_groupby_prod_i64(std::span<const std::int64_t> keys,
                                                     std::span<const std::int64_t> values) {
  // Keeps the low 64 bits of the product, so 2^32 times 2^32 gives 0.
  return engine_order<Agg::Prod, std::int64_t>(keys, values);
}

EngineResult<std::int64_t> parallel_groupby_min_i64(std::span<const std::int64_t> keys,
                                                    std::span<const std::int64_t> values) {
  return engine_order<Agg::Min, std::int64_t>(keys, values);
}

EngineResult<std::int64_t> parallel_groupby_max_i64(std::span<const std::int64_t> keys,
                                                    std::span<const std::int64_t> values) {
  return engine_order<Agg::Max, std::int64_t>(keys, values);
}

NATIVE_GROUPBY_RUN_SINGLE(Agg::Sum, std::int64_t)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Mean, std::int64_t)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Prod, std::int64_t)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Min, std::int64_t)
NATIVE_GROUPBY_RUN_SINGLE(Agg::Max, std::int64_t)

}  // namespace native::groupby
