// The single-key group-by as the entry points call it: one function per
// aggregation, value type and output order, plus the profiled var and std.
//
// Every function runs with the interpreter lock released and touches no
// Python object. Input errors come back as text (raised as ValueError by the
// caller); allocation failure throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "aggregation/agg_kind.hpp"
#include "platform/expected.hpp"

namespace native::groupby {

enum class Order { Engine, Sorted, FirstSeenU32, FirstSeenU64 };

// Keys and values in the final order of the call, one entry per group.
template <class V>
struct SingleGroupByResult {
  std::vector<std::int64_t> keys;
  std::vector<V> values;
};

// Phase times (seconds) and group counts of a profiled run.
struct ProfileTimings {
  double local_build_s = 0.0;
  double merge_s = 0.0;
  double reorder_s = 0.0;
  double materialize_s = 0.0;
  std::uint64_t partial_group_total = 0;
  std::uint64_t final_group_count = 0;
};

struct ProfiledResult {
  SingleGroupByResult<double> result;
  ProfileTimings timings;
};

// The group-by of `values` by `keys` for aggregation A in order O.
// Instantiated for every A, V in {double, std::int64_t} and O.
template <Agg A, class V, Order O>
platform::Expected<SingleGroupByResult<ResultType<A, V>>> run_single(
    std::span<const std::int64_t> keys, std::span<const V> values);

// The profiled var (A = Agg::Var) or std (A = Agg::Std) over f64 values, for
// O in {Sorted, FirstSeenU32, FirstSeenU64}.
template <Agg A, Order O>
platform::Expected<ProfiledResult> profile_single(std::span<const std::int64_t> keys,
                                                  std::span<const double> values);

}  // namespace native::groupby
