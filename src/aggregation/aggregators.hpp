// The accumulator states of every aggregation and value type, and the one
// interface the engines use to fold a group's rows into its value:
//
//   S::new_state()         the empty state, when a key is first met
//   S::from_first(x)       the state that new_state() then update(x) gives
//   s.update(x)            one row's value, rows in ascending row order
//   s.merge(std::move(o))  o holds the rows right after s's (not on ProdAggF64)
//   std::move(s).finalize_owned()   the group's value, once per group
//
// f64 states skip NaN values; i64 states never skip. A group without values
// gives the quiet NaN EMPTY_GROUP_NAN where its result is f64 (sum 0.0,
// prod 1.0, count 0). Var and std over i64 columns use the f64 state: the
// engine converts each value with static_cast<typename S::In>(v).
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "aggregation/agg_common.hpp"
#include "aggregation/agg_kind.hpp"
#include "aggregation/extreme_agg.hpp"
#include "aggregation/median_agg.hpp"
#include "aggregation/sum_agg.hpp"
#include "aggregation/variance_agg.hpp"

namespace native {

template <class S>
concept Aggregator = requires(S s, typename S::In x) {
  typename S::In;
  typename S::Out;
  { S::new_state() } -> std::same_as<S>;
  { S::from_first(x) } -> std::same_as<S>;
  s.update(x);
  { std::move(s).finalize_owned() } -> std::same_as<typename S::Out>;
};

// States whose partial results can be combined (all but ProdAggF64).
template <class S>
concept MergeableAggregator = Aggregator<S> && requires(S s, S other) { s.merge(std::move(other)); };

namespace detail {

template <Agg A, class V>
struct StateForImpl;

#define NATIVE_STATE_FOR(A, F64_STATE, I64_STATE)  \
  template <>                                      \
  struct StateForImpl<Agg::A, double> {            \
    using type = F64_STATE;                        \
  };                                               \
  template <>                                      \
  struct StateForImpl<Agg::A, std::int64_t> {      \
    using type = I64_STATE;                        \
  };

NATIVE_STATE_FOR(Sum, SumAggF64, SumAggI64)
NATIVE_STATE_FOR(Mean, MeanAggF64, MeanAggI64)
NATIVE_STATE_FOR(Count, CountAggF64, CountAggI64)
NATIVE_STATE_FOR(Prod, ProdAggF64, ProdAggI64)
NATIVE_STATE_FOR(Min, MinAggF64, MinAggI64)
NATIVE_STATE_FOR(Max, MaxAggF64, MaxAggI64)
NATIVE_STATE_FOR(Var, VarAggF64, VarAggF64)
NATIVE_STATE_FOR(Std, StdAggF64, StdAggF64)
NATIVE_STATE_FOR(Median, MedianAggF64, MedianAggI64)

#undef NATIVE_STATE_FOR

}  // namespace detail

// The state that folds values of type V (double or std::int64_t) for A.
template <Agg A, class V>
using StateFor = typename detail::StateForImpl<A, V>::type;

namespace detail {
template <Agg A>
constexpr bool state_fits_result() {
  return std::is_same_v<typename StateFor<A, double>::Out, ResultType<A, double>> &&
         std::is_same_v<typename StateFor<A, std::int64_t>::Out, ResultType<A, std::int64_t>> &&
         Aggregator<StateFor<A, double>> && Aggregator<StateFor<A, std::int64_t>>;
}
static_assert(state_fits_result<Agg::Sum>() && state_fits_result<Agg::Mean>() &&
              state_fits_result<Agg::Count>() && state_fits_result<Agg::Prod>() &&
              state_fits_result<Agg::Min>() && state_fits_result<Agg::Max>() &&
              state_fits_result<Agg::Var>() && state_fits_result<Agg::Std>() &&
              state_fits_result<Agg::Median>());
}  // namespace detail

}  // namespace native
