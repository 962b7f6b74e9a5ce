// The single-key engine functions under their own names: the eighteen
// engine-order functions (groups in the engine's order) and the first-seen
// functions of var, std and median (groups in first-seen order). Each is the
// path run_single takes for its aggregation and value type.
#pragma once

#include <cstdint>
#include <span>

#include "groupby/api.hpp"
#include "platform/expected.hpp"

namespace native::groupby {

// Declares one entry point per aggregation and value type, so a caller can reach a given engine
// path directly, without passing an aggregation code. Each call takes a key column and a value
// column matched by row, and the spans only borrow them: the caller keeps both arrays alive for
// the length of the call. The outcome comes back in an Expected, so it must be tested for an error
// before the groups are read. V is the type of the aggregated values, not of the input column: the
// two differ for counts of f64 and for means, variances, deviations and medians of i64.
template <class V>
using EngineResult = platform::Expected<SingleGroupByResult<V>>;

// Engine order (also the input of the sorted order).
EngineResult<double> parallel_groupby_sum_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values);
EngineResult<double> parallel_groupby_mean_f64(std::span<const std::int64_t> keys,
                                               std::span<const double> values);
// Floating-point multiplication rounds at each step, so the last bits depend on how a group's rows
// are split and merged; a change to either can change the result.
EngineResult<double> parallel_groupby_prod_f64(std::span<const std::int64_t> keys,
                                               std::span<const double> values);
// -0.0 and 0.0 compare equal but differ in bits, so the merge order decides which one stays. In
// the few-key form the earlier row wins: -0.0 followed by 0.0 gives -0.0.
EngineResult<double> parallel_groupby_min_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values);
EngineResult<double> parallel_groupby_max_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values);
// The result is an integer although the values are f64, so a count is never rounded.
EngineResult<std::int64_t> parallel_groupby_count_f64(std::span<const std::int64_t> keys,
                                                      std::span<const double> values);
EngineResult<double> parallel_groupby_var_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values);
EngineResult<double> parallel_groupby_std_f64(std::span<const std::int64_t> keys,
                                              std::span<const double> values);
EngineResult<double> parallel_groupby_median_f64(std::span<const std::int64_t> keys,
                                                 std::span<const double> values);
// The sum stays in i64, which keeps totals exact where f64 would round: 2^53 + 1 has an i64 value
// but no f64 one.
EngineResult<std::int64_t> parallel_groupby_sum_i64(std::span<const std::int64_t> keys,
                                                    std::span<const std::int64_t> values);
// The result is f64 because a mean of integers need not be whole: 1 and 2 give 1.5.
EngineResult<double> parallel_groupby_mean_i64(std::span<const std::int64_t> keys,
                                               std::span<const std::int64_t> values);
// The product has to fit i64, whose largest value is 2^63 - 1: a group holding 2^32 and 2^31
// already reaches 2^63, one past it.
EngineResult<std::int64_t> parallel_groupby_prod_i64(std::span<const std::int64_t> keys,
                                                     std::span<const std::int64_t> values);
// Extremes keep the input's type, so keys of large magnitude stored as values, such as 2^53 + 1,
// come back unchanged.
EngineResult<std::int64_t> parallel_groupby_min_i64(std::span<const std::int64_t> keys,
                                                    std::span<const std::int64_t> values);
EngineResult<std::int64_t> parallel_groupby_max_i64(std::span<const std::int64_t> keys,
                                                    std::span<const std::int64_t> values);
EngineResult<std::int64_t> parallel_groupby_count_i64(std::span<const std::int64_t> keys,
                                                      std::span<const std::int64_t> values);
// In the few-key pair loop i64 values are converted to f64 before they update a state, and the NaN
// test is left out, as a converted integer is never NaN.
EngineResult<double> parallel_groupby_var_i64(std::span<const std::int64_t> keys,
                                              std::span<const std::int64_t> values);
EngineResult<double> parallel_groupby_std_i64(std::span<const std::int64_t> keys,
                                              std::span<const std::int64_t> values);
// An f64 result can hold a midpoint between two integers, such as 2.5 between 2 and 3.
EngineResult<double> parallel_groupby_median_i64(std::span<const std::int64_t> keys,
                                                 std::span<const std::int64_t> values);

// First-seen order, reorder included.
EngineResult<double> parallel_groupby_var_f64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const double> values);
// Keys 7, 3, 7, 5 give the groups 7, 3, 5. The u32 and u64 forms have the same parameters and
// result type, so the compiler does not notice when one is called in place of the other.
EngineResult<double> parallel_groupby_var_f64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const double> values);
EngineResult<double> parallel_groupby_var_i64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values);
EngineResult<double> parallel_groupby_var_i64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values);
// First-seen order depends on the keys alone, so var and std results over the same key column can
// be matched by index; results in engine order should be matched by key.
EngineResult<double> parallel_groupby_std_f64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const double> values);
EngineResult<double> parallel_groupby_std_f64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const double> values);
EngineResult<double> parallel_groupby_std_i64_firstseen_u32(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values);
EngineResult<double> parallel_groupby_std_i64_firstseen_u64(std::span<const std::int64_t> keys,
                                                            std::span<const std::int64_t> values);
EngineResult<double> parallel_groupby_median_f64_firstseen_u32(std::span<const std::int64_t> keys,
                                                               std::span<const double> values);
EngineResult<double> parallel_groupby_median_f64_firstseen_u64(std::span<const std::int64_t> keys,
                                                               std::span<const double> values);
EngineResult<double> parallel_groupby_median_i64_firstseen_u32(
    std::span<const std::int64_t> keys, std::span<const std::int64_t> values);
EngineResult<double> parallel_groupby_median_i64_firstseen_u64(
    std::span<const std::int64_t> keys, std::span<const std::int64_t> values);

}  // namespace native::groupby
