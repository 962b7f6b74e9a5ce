// The frame of every multi-key entry point: bind and convert `key_cols` and
// `values`, check contiguity, the number and lengths of the key columns and
// (for sum, mean, count, prod, min and max) the row floor, run the
// dispatcher (and for sorted names the sort by key tuple) with the
// interpreter lock released, convert the result and give the borrows back.
// The entry points differ only in the frame's template arguments (see
// register.cpp): the dispatcher is a template argument, so every order of
// result plugs into the same frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "aggregation/agg_kind.hpp"
#include "python_wrappers/multi_checks.hpp"
#include "python_wrappers/multi_convert.hpp"
#include "python_wrappers/shared.hpp"
#include "python_wrappers/single_frame.hpp"
#include "radix_groupby/dispatch.hpp"
#include "radix_groupby/engine.hpp"
#include "radix_groupby/order.hpp"
#include "radix_groupby/result.hpp"

namespace native::python {

inline constexpr ParameterNames MULTI_KEY_PARAMETERS{"key_cols", "values"};

// What a call holds from conversion until the result is converted. Members
// go in reverse order: the views and lengths first, then the `values`
// borrow, then the key columns' borrows in column order.
template <class V>
struct MultiKeyInputs {
  KeyColumns key_columns;
  ReadonlyArray values;
  std::span<const V> value_view;
  KeyColumnViews key_views;

  // Gives back the `values` borrow, then the key columns'.
  void release() noexcept {
    key_views = KeyColumnViews();
    values.release();
    key_columns.release();
  }
};

template <class V>
Checked<MultiKeyInputs<V>> take_multi_key_inputs(PyObject* bound[2], bool with_floor) {
  Checked<KeyColumns> key_columns = convert_key_columns(bound[0]);
  if (auto* error = std::get_if<PendingError>(&key_columns)) {
    return std::move(*error);
  }
  Checked<ReadonlyArray> values = convert_array(bound[1], "values", element_type_of<V>());
  if (auto* error = std::get_if<PendingError>(&values)) {
    return std::move(*error);  // the key columns are given back on the way out
  }
  MultiKeyInputs<V> in{std::get<0>(std::move(key_columns)), std::get<0>(std::move(values)), {},
                       {}};
  auto value_view = contiguous_view<V>(in.values);
  if (auto* error = std::get_if<PendingError>(&value_view)) {
    return std::move(*error);
  }
  in.value_view = std::get<0>(value_view);
  auto key_views = collect_key_columns(in.key_columns);
  if (auto* error = std::get_if<PendingError>(&key_views)) {
    return std::move(*error);
  }
  in.key_views = std::get<0>(std::move(key_views));
  const auto n_values = static_cast<std::uint64_t>(in.value_view.size());
  if (auto error = validate_multi_inputs_len(in.key_views.lengths, n_values)) {
    return std::move(*error);
  }
  // The row floor alone: every length already equals n_values.
  if (with_floor) {
    if (auto error = validate_inputs(n_values, n_values)) {
      return std::move(*error);
    }
  }
  return in;
}

// A new list taking over the arrays' references; null with the error set.
inline PyRef list_of(std::vector<PyRef>&& arrays) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(arrays.size())));
  if (!list) {
    return list;
  }
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), arrays[i].release());
  }
  return list;
}

// What the lock-free part of a call hands back: an error text, a result
// to convert, (partition order) groups still in their partitions,
// (first-seen order) groups whose keys are still to be read at their
// first rows, or (sorted order) groups whose keys are still to be decoded
// from their order codes or read from their partitioned key columns.
template <class R>
using MultiOutcome = std::variant<std::string, MultiGroupByResult<R>, PartitionedGroups<R>,
                                  FirstSeenGroups<R>, SortedGroups<R>, SortedPositionGroups<R>>;

// The deferred form of a first-seen dispatcher, or null for the others.
template <Agg A, class V, auto Dispatch>
constexpr auto first_seen_deferred() {
  if constexpr (Dispatch == &radix_groupby_dispatch_firstseen_u32<A, V>) {
    return &radix_groupby_dispatch_firstseen_deferred_u32<A, V>;
  } else if constexpr (Dispatch == &radix_groupby_dispatch_firstseen_u64<A, V>) {
    return &radix_groupby_dispatch_firstseen_deferred_u64<A, V>;
  } else {
    return nullptr;
  }
}

// Runs the dispatcher (and for sorted names the sort) with the lock held
// by nobody. The partition-order dispatcher hands over its groups before
// the concatenation, the first-seen ones before reading their keys; unless
// they are few enough for the small path, they stay that way, to be
// written straight into the output arrays. Sorted names whose keys have an
// order code (one column, or columns packed into one word) sort the groups
// by it, values alongside, before any key row is built.
template <Agg A, class V, auto Dispatch, bool SortByKey>
MultiOutcome<ResultType<A, V>> dispatch_multi(std::span<const std::span<const std::int64_t>> key_cols,
                                              std::span<const V> values) {
  using R = ResultType<A, V>;
  if constexpr (!SortByKey && Dispatch == &radix_groupby_dispatch<A, V>) {
    auto grouped = radix_groupby_dispatch_deferred<A, V>(key_cols, values);
    if (auto* text = std::get_if<std::string>(&grouped)) {
      return MultiOutcome<R>(std::in_place_index<0>, std::move(*text));
    }
    PartitionedGroups<R>& groups = std::get<0>(grouped);
    const auto cells = key_cell_count(groups.n_groups(), groups.n_keys);
    if (cells && *cells <= EAGER_REORDER_MAX_CELLS) {
      return MultiOutcome<R>(std::in_place_index<1>, collect_partitioned_groups(std::move(groups)));
    }
    return MultiOutcome<R>(std::in_place_index<2>, std::move(groups));
  } else if constexpr (!SortByKey && first_seen_deferred<A, V, Dispatch>() != nullptr) {
    auto grouped = first_seen_deferred<A, V, Dispatch>()(key_cols, values);
    if (auto* text = std::get_if<std::string>(&grouped)) {
      return MultiOutcome<R>(std::in_place_index<0>, std::move(*text));
    }
    FirstSeenGroups<R>& groups = std::get<0>(grouped);
    const auto cells = key_cell_count(groups.n_groups(), groups.n_keys);
    if (cells && *cells <= EAGER_REORDER_MAX_CELLS) {
      return MultiOutcome<R>(std::in_place_index<1>,
                             first_seen_result(std::move(groups), key_cols));
    }
    return MultiOutcome<R>(std::in_place_index<3>, std::move(groups));
  } else if constexpr (SortByKey && Dispatch == &radix_groupby_dispatch<A, V>) {
    auto grouped = radix_groupby_dispatch_deferred<A, V>(key_cols, values);
    if (auto* text = std::get_if<std::string>(&grouped)) {
      return MultiOutcome<R>(std::in_place_index<0>, std::move(*text));
    }
    PartitionedGroups<R>& groups = std::get<0>(grouped);
    std::optional<KeyOrderCode> code =
        key_order_code(groups.n_keys, groups.packing ? &*groups.packing : nullptr);
    if (!code) {
      const auto cells = key_cell_count(groups.n_groups(), groups.n_keys);
      if (!groups.packing && (!cells || *cells > EAGER_REORDER_MAX_CELLS)) {
        // Many groups over plain key columns: sorted by position in those
        // columns, without a row-major copy of the keys; the conversion
        // reads each key there.
        return MultiOutcome<R>(std::in_place_index<5>,
                               sort_partitioned_groups_by_columns(std::move(groups)));
      }
      // A large result keeps its rows; the conversion writes them in
      // sorted order straight into the output arrays.
      MultiGroupByResult<R> result = collect_partitioned_groups(std::move(groups));
      sort_groupby_result_deferred(result);
      return MultiOutcome<R>(std::in_place_index<1>, std::move(result));
    }
    const auto cells = key_cell_count(groups.n_groups(), groups.n_keys);
    SortedGroups<R> sorted = sort_partitioned_groups(std::move(groups), std::move(*code));
    if (cells && *cells <= EAGER_REORDER_MAX_CELLS) {
      return MultiOutcome<R>(std::in_place_index<1>, sorted_result(std::move(sorted)));
    }
    return MultiOutcome<R>(std::in_place_index<4>, std::move(sorted));
  } else {
    auto dispatched = Dispatch(key_cols, values);
    if (auto* text = std::get_if<std::string>(&dispatched)) {
      return MultiOutcome<R>(std::in_place_index<0>, std::move(*text));
    }
    if constexpr (SortByKey) {
      sort_groupby_result(std::get<0>(dispatched));
    }
    return MultiOutcome<R>(std::in_place_index<1>, std::get<0>(std::move(dispatched)));
  }
}

// `Dispatch` groups the values by the key columns:
//   Expected<MultiGroupByResult<R>> (*)(std::span<const std::span<const std::int64_t>>,
//                                       std::span<const V>)
// and may leave a pending order in the result, which the conversion applies.
template <Agg A, class V, auto Dispatch, bool SortByKey>
CallOutcome multi_key_call(PyObject* bound[2]) {
  auto inputs = take_multi_key_inputs<V>(bound, has_size_floor(A));
  if (auto* error = std::get_if<PendingError>(&inputs)) {
    return std::move(*error);
  }
  MultiKeyInputs<V>& in = std::get<0>(inputs);
  const std::span<const std::span<const std::int64_t>> key_cols(in.key_views.views);
  auto outcome = without_gil(
      [&] { return dispatch_multi<A, V, Dispatch, SortByKey>(key_cols, in.value_view); });
  if (auto* text = std::get_if<0>(&outcome)) {
    return PendingError::value_error(std::move(*text));
  }
  Checked<MultiResultArrays> converted =
      outcome.index() == 1   ? convert_multi_result(std::get<1>(std::move(outcome)))
      : outcome.index() == 2 ? convert_partitioned_groups(std::get<2>(std::move(outcome)))
      : outcome.index() == 3 ? convert_first_seen_groups(std::get<3>(std::move(outcome)), key_cols)
      : outcome.index() == 4 ? convert_sorted_groups(std::get<4>(std::move(outcome)))
                             : convert_sorted_groups(std::get<5>(std::move(outcome)));
  if (auto* error = std::get_if<PendingError>(&converted)) {
    return std::move(*error);
  }
  MultiResultArrays& arrays = std::get<0>(converted);
  in.release();
  PyRef list = list_of(std::move(arrays.keys));
  if (!list) {
    return PendingError::fetch();
  }
  PyRef tuple = make_tuple(std::move(list), std::move(arrays.values));
  if (!tuple) {
    return PendingError::fetch();
  }
  return tuple;
}

// The CPython function (fast call with keywords) of one multi-key name.
template <FixedName Name, Agg A, class V, auto Dispatch, bool SortByKey>
PyObject* multi_key_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  PyObject* bound[2];
  if (!bind_arguments(Name.text, MULTI_KEY_PARAMETERS, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  return finish_call([&] { return multi_key_call<A, V, Dispatch, SortByKey>(bound); });
}

}  // namespace native::python
