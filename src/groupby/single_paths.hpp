// Every single-key path, by aggregation, value type and order: which engine,
// which checks in which order, which reorder. The api_* translation units
// instantiate run_single from here, one aggregation family per unit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "aggregation/agg_kind.hpp"
#include "aggregation/aggregators.hpp"
#include "groupby/api.hpp"
#include "groupby/chunks.hpp"
#include "groupby/contract.hpp"
#include "groupby/deterministic.hpp"
#include "groupby/few_keys_grouped.hpp"
#include "groupby/legacy.hpp"
#include "groupby/order.hpp"
#include "groupby/partitioned.hpp"
#include "groupby/routing.hpp"
#include "platform/expected.hpp"
#include "radix_sort/rows.hpp"

namespace native::groupby {

enum class Engine { ChunkedMerge, Deterministic, Partitioned, Routed };

// The engine of each aggregation and value type.
template <Agg A, class V>
constexpr Engine engine_of() {
  if constexpr (A == Agg::Var || A == Agg::Std || A == Agg::Median) {
    return Engine::Routed;
  } else if constexpr (std::is_same_v<V, double> && (A == Agg::Sum || A == Agg::Mean)) {
    return Engine::Deterministic;
  } else if constexpr (std::is_same_v<V, double> && A == Agg::Prod) {
    return Engine::Partitioned;
  } else {
    return Engine::ChunkedMerge;
  }
}

template <class T>
platform::Expected<T> error_of(std::string e) {
  return platform::Expected<T>(std::in_place_index<1>, std::move(e));
}

// --- partitioned runs -------------------------------------------------------

// Build and materialize with row ids of type RowId. `known` is the keys'
// sample when the caller has taken it already (the sample depends on the
// keys alone, so taking it again would give the same).
template <class State, class V, class RowId>
platform::Expected<FirstSeenResult<typename State::Out, RowId>> partitioned_firstseen_run(
    std::span<const std::int64_t> keys, std::span<const V> values,
    const KeySample* known = nullptr) {
  using R = FirstSeenResult<typename State::Out, RowId>;
  if (auto e = check_inputs<RowId>(keys.size(), values.size())) {
    return error_of<R>(std::move(*e));
  }
  // Few keys: the values grouped by key without the partition scatter, the
  // groups put in partition order.
  if (keys.empty()) {
    return R{};
  }
  std::optional<KeySample> taken;
  if (known == nullptr) {
    taken.emplace(sample_keys(keys));
  }
  const KeySample& sample = known != nullptr ? *known : *taken;
  if (!prefers_partitions(sample)) {
    if (auto few = run_few_keys_grouped<State, V, RowId>(keys, values, sample, true)) {
      return std::move(*few);
    }
  }
  return run_partitioned_into_result<State, V, RowId>(keys, values, groups_near_rows(sample));
}

// Engine and sorted order. The first rows are dropped, so none is kept at
// all and there is no row limit; the groups still come in partition order.
template <class State, class V>
platform::Expected<SingleGroupByResult<typename State::Out>> partitioned_plain_run(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  using R = SingleGroupByResult<typename State::Out>;
  auto r = partitioned_firstseen_run<State, V, NoRowId>(keys, values);
  if (r.index() != 0) {
    return error_of<R>(std::move(std::get<1>(r)));
  }
  return std::move(std::get<0>(r).result);
}

// --- deterministic runs -----------------------------------------------------

// Engine order: length test, chunk plan, fold, reduce, drain.
template <class State, class V>
platform::Expected<SingleGroupByResult<typename State::Out>> deterministic_plain_run(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  if (auto e = check_lengths(keys.size(), values.size())) {
    return std::move(*e);
  }
  const auto chunks = plan_deterministic_chunks(values.size());
  return std::move(run_deterministic_chunks<State, V, NoRowId>(keys, values, chunks).result);
}

// The chunk list of a first-seen path: 32-bit ids through
// prepare_firstseen_deterministic_ranges (lengths, then the row limit), 64-bit
// ids after the length test.
template <class RowId>
platform::Expected<std::vector<ChunkRange>> firstseen_chunk_list(std::size_t n_keys,
                                                                 std::size_t n_values) {
  if constexpr (std::is_same_v<RowId, std::uint32_t>) {
    return prepare_firstseen_deterministic_ranges(n_keys, n_values);
  } else {
    if (auto e = check_lengths(n_keys, n_values)) {
      return std::move(*e);
    }
    return plan_deterministic_chunks(n_values);
  }
}

template <class State, class V, class RowId>
platform::Expected<FirstSeenResult<typename State::Out, RowId>> deterministic_firstseen_run(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  using R = FirstSeenResult<typename State::Out, RowId>;
  auto chunks = firstseen_chunk_list<RowId>(keys.size(), values.size());
  if (chunks.index() != 0) {
    return error_of<R>(std::move(std::get<1>(chunks)));
  }
  return run_deterministic_chunks<State, V, RowId>(keys, values, std::get<0>(chunks));
}

// --- the routed aggregations (var, std, median) ------------------------------

// The router sends a call to the partitioned engine when it finds
// ROUTING_MIN_DISTINCT distinct keys among some of the rows. A call the
// deterministic engine's few-key forms serve with fewer groups than that
// has fewer distinct keys in all, so the router would keep it on the
// deterministic engine whatever rows it sampled: such a call runs there at
// once, without the routing sample (100 keys over 10^6 rows: a fifth of a
// median call). Only calls whose key sample holds few keys try it; with
// more groups than that after all, the router decides, and the result
// stands when it keeps the call.
//
// Sampled keys from which the router is asked first: with thousands of
// keys in the sample the router likely finds its 4096 (10^4 keys), and the
// few-key forms' work would be thrown away.
inline constexpr std::size_t UNROUTED_MAX_SAMPLED_KEYS = ROUTING_MIN_DISTINCT / 4;

// A routed call with checked inputs and its chunk plan.
template <class State, class V, class RowId>
platform::Expected<FirstSeenResult<typename State::Out, RowId>> routed_run(
    std::span<const std::int64_t> keys, std::span<const V> values,
    const std::vector<ChunkRange>& chunks) {
  const KeySample sample = sample_keys(keys);
  const bool few_tried =
      !prefers_partitions(sample) && sample.distinct < UNROUTED_MAX_SAMPLED_KEYS;
  if (few_tried) {
    auto result = run_deterministic_few_keys<State, V, RowId>(keys, values, chunks, sample);
    if (result) {
      if (result->result.keys.size() < ROUTING_MIN_DISTINCT ||
          !should_use_partitioned_std_var_engine(keys)) {
        return std::move(*result);
      }
      return partitioned_firstseen_run<State, V, RowId>(keys, values, &sample);
    }
  }
  if (should_use_partitioned_std_var_engine(keys)) {
    return partitioned_firstseen_run<State, V, RowId>(keys, values, &sample);
  }
  return run_deterministic_chunks_sampled<State, V, RowId>(keys, values, chunks, sample,
                                                           few_tried, nullptr);
}

// --- every path ---------------------------------------------------------------

// The engine-order result (also the input of the sorted order).
template <Agg A, class V>
platform::Expected<SingleGroupByResult<ResultType<A, V>>> engine_order(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  using State = StateFor<A, V>;
  static_assert(std::is_same_v<typename State::Out, ResultType<A, V>>);
  constexpr Engine engine = engine_of<A, V>();
  if constexpr (engine == Engine::ChunkedMerge) {
    return parallel_groupby<State, V>(keys, values);
  } else if constexpr (engine == Engine::Deterministic) {
    return deterministic_plain_run<State, V>(keys, values);
  } else if constexpr (engine == Engine::Partitioned) {
    return partitioned_plain_run<State, V>(keys, values);
  } else {
    using R = SingleGroupByResult<typename State::Out>;
    if (auto e = check_lengths(keys.size(), values.size())) {
      return error_of<R>(std::move(*e));
    }
    auto r = routed_run<State, V, NoRowId>(keys, values, plan_deterministic_chunks(values.size()));
    if (r.index() != 0) {
      return error_of<R>(std::move(std::get<1>(r)));
    }
    return std::move(std::get<0>(r).result);
  }
}

// The first-seen result before its reorder: groups with their first rows.
template <Agg A, class V, class RowId>
platform::Expected<FirstSeenResult<ResultType<A, V>, RowId>> firstseen_unordered(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  using State = StateFor<A, V>;
  constexpr Engine engine = engine_of<A, V>();
  if constexpr (engine == Engine::ChunkedMerge) {
    return parallel_groupby_firstseen<State, V, RowId>(keys, values);
  } else if constexpr (engine == Engine::Deterministic) {
    return deterministic_firstseen_run<State, V, RowId>(keys, values);
  } else if constexpr (engine == Engine::Partitioned) {
    return partitioned_firstseen_run<State, V, RowId>(keys, values);
  } else {
    using R = FirstSeenResult<ResultType<A, V>, RowId>;
    auto chunks = firstseen_chunk_list<RowId>(keys.size(), values.size());
    if (chunks.index() != 0) {
      return error_of<R>(std::move(std::get<1>(chunks)));
    }
    return routed_run<State, V, RowId>(keys, values, std::get<0>(chunks));
  }
}

// From this many groups on, the sorted and first-seen orders move the
// result's columns through radix passes in place (radix_sort/rows.hpp)
// instead of building a permutation and gathering new columns through it:
// the same order, since a result's keys and its first rows are distinct,
// in a third of the memory.
inline constexpr std::size_t ROW_SORT_MIN_GROUPS = 65536;

// Ascending key order.
template <class V>
void sort_single_result_by_key(SingleGroupByResult<V>& result) {
  const std::size_t g = result.keys.size();
  if (g < ROW_SORT_MIN_GROUPS || result.values.size() != g) {
    reorder_single_result_by_key(result);
    return;
  }
  if (std::adjacent_find(result.keys.begin(), result.keys.end(),
                         [](std::int64_t a, std::int64_t b) { return a >= b; }) ==
      result.keys.end()) {
    return;  // already ascending (the few-key engines give them so)
  }
  radix_sort_rows_par(
      [](std::int64_t k) { return static_cast<std::uint64_t>(k) ^ 0x8000000000000000ULL; },
      std::span<std::int64_t>(result.keys), std::span<V>(result.values));
}

// Ascending first row; the first rows are left in that order too.
template <class V, class RowId>
void sort_single_result_by_first_row(SingleGroupByResult<V>& result,
                                     std::vector<RowId>& first_rows) {
  const std::size_t g = result.keys.size();
  if (g < ROW_SORT_MIN_GROUPS || result.values.size() != g || first_rows.size() != g) {
    reorder_single_result_by_first_seen(result, std::span<const RowId>(first_rows));
    return;
  }
  radix_sort_distinct_rows_par([](RowId row) { return static_cast<std::uint64_t>(row); },
                               std::span<RowId>(first_rows), std::span<std::int64_t>(result.keys),
                               std::span<V>(result.values));
}

// First-seen order: the groups with first rows, then the reorder by first
// row; the first rows are dropped.
template <Agg A, class V, class RowId>
platform::Expected<SingleGroupByResult<ResultType<A, V>>> firstseen_order(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  using R = SingleGroupByResult<ResultType<A, V>>;
  auto r = firstseen_unordered<A, V, RowId>(keys, values);
  if (r.index() != 0) {
    return error_of<R>(std::move(std::get<1>(r)));
  }
  auto& fs = std::get<0>(r);
  sort_single_result_by_first_row(fs.result, fs.first_rows);
  std::vector<RowId>().swap(fs.first_rows);
  return std::move(fs.result);
}

template <Agg A, class V, Order O>
platform::Expected<SingleGroupByResult<ResultType<A, V>>> run_single_impl(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  if constexpr (O == Order::Engine) {
    return engine_order<A, V>(keys, values);
  } else if constexpr (O == Order::Sorted) {
    auto r = engine_order<A, V>(keys, values);
    if (r.index() == 0) {
      sort_single_result_by_key(std::get<0>(r));
    }
    return r;
  } else {
    return firstseen_order<A, V, FirstSeenRowId<O>>(keys, values);
  }
}

template <Agg A, class V, Order O>
platform::Expected<SingleGroupByResult<ResultType<A, V>>> run_single(
    std::span<const std::int64_t> keys, std::span<const V> values) {
  return run_single_impl<A, V, O>(keys, values);
}

}  // namespace native::groupby

// Instantiates run_single for aggregation A and value type V in all four
// orders (inside namespace native::groupby).
#define NATIVE_GROUPBY_RUN_SINGLE_ONE(A, V, O)                                            \
  template platform::Expected<SingleGroupByResult<ResultType<A, V>>> run_single<A, V, O>( \
      std::span<const std::int64_t>, std::span<const V>);
#define NATIVE_GROUPBY_RUN_SINGLE(A, V)                    \
  NATIVE_GROUPBY_RUN_SINGLE_ONE(A, V, Order::Engine)       \
  NATIVE_GROUPBY_RUN_SINGLE_ONE(A, V, Order::Sorted)       \
  NATIVE_GROUPBY_RUN_SINGLE_ONE(A, V, Order::FirstSeenU32) \
  NATIVE_GROUPBY_RUN_SINGLE_ONE(A, V, Order::FirstSeenU64)
