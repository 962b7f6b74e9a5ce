// The frame of every single-key entry point: bind and convert `keys` and
// `values`, check contiguity and lengths, run the engine with the
// interpreter lock released, hand the result vectors to NumPy and give the
// borrows back. The entry points differ only in the frame's template
// arguments (see register.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "aggregation/agg_kind.hpp"
#include "groupby/api.hpp"
#include "python_wrappers/convert.hpp"
#include "python_wrappers/shared.hpp"

namespace native::python {

// A function name as a template argument.
template <std::size_t N>
struct FixedName {
  // Public, because a class used as a template argument must have only public members. N counts
  // the terminating zero, so "sum" gives N = 4 and `text` can be passed as a C string.
  char text[N];
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT
};

inline constexpr ParameterNames SINGLE_KEY_PARAMETERS{"keys", "values"};

// Steps shared by the plain and the profiling frame: binding, conversion,
// contiguity and the length check. `with_floor` adds the minimum row count.
template <class V>
struct SingleKeyInputs {
  // The borrows are declared before the views that depend on them. Destruction runs in reverse, so
  // `values` is given back before `keys`, the same order as the explicit releases in the frames.
  ReadonlyArray keys;
  ReadonlyArray values;
  std::span<const std::int64_t> key_view;
  std::span<const V> value_view;
};

// Both arguments are converted before either is checked for contiguity, so a `values` of the wrong
// type is reported ahead of a strided `keys`. Every early return gives back the borrows taken so
// far through the destructors.
template <class V>
Checked<SingleKeyInputs<V>> take_single_key_inputs(PyObject* bound[2], bool with_floor) {
  Checked<ReadonlyArray> keys = convert_array(bound[0], "keys", ElementType::I64);
  if (auto* error = std::get_if<PendingError>(&keys)) {
    return std::move(*error);
  }
  Checked<ReadonlyArray> values = convert_array(bound[1], "values", element_type_of<V>());
  if (auto* error = std::get_if<PendingError>(&values)) {
    return std::move(*error);  // `keys` is given back on the way out
  }
  // The views start empty and are filled once the borrows have moved in. They point at array data,
  // not into this struct, so they stay valid when `in` is moved to the caller.
  SingleKeyInputs<V> in{std::get<0>(std::move(keys)), std::get<0>(std::move(values)), {}, {}};
  auto key_view = contiguous_view<std::int64_t>(in.keys);
  if (auto* error = std::get_if<PendingError>(&key_view)) {
    return std::move(*error);
  }
  auto value_view = contiguous_view<V>(in.values);
  if (auto* error = std::get_if<PendingError>(&value_view)) {
    return std::move(*error);
  }
  in.key_view = std::get<0>(key_view);
  in.value_view = std::get<0>(value_view);
  const auto n_keys = static_cast<std::uint64_t>(in.key_view.size());
  const auto n_values = static_cast<std::uint64_t>(in.value_view.size());
  if (auto error = with_floor ? validate_inputs(n_keys, n_values)
                              : validate_equal_lengths(n_keys, n_values)) {
    return std::move(*error);
  }
  return in;
}

template <Agg A, class V, groupby::Order O>
CallOutcome single_key_call(PyObject* bound[2]) {
  auto inputs = take_single_key_inputs<V>(bound, has_size_floor(A));
  if (auto* error = std::get_if<PendingError>(&inputs)) {
    return std::move(*error);
  }
  SingleKeyInputs<V>& in = std::get<0>(inputs);
  // The body may touch no Python object while the lock is released; it gets only the two views,
  // whose borrows stay held throughout. If the engine throws, the lock is back before finish_call
  // sets the exception.
  auto outcome = without_gil([&] { return groupby::run_single<A, V, O>(in.key_view, in.value_view); });
  if (auto* text = std::get_if<std::string>(&outcome)) {
    return PendingError::value_error(std::move(*text));
  }
  auto& result = std::get<0>(outcome);
  PyRef keys_array = vector_into_array(std::move(result.keys));
  // The Python error is carried out as a PendingError instead of being left set, so the borrows
  // and any array already made are gone before finish_call raises it.
  if (!keys_array) {
    return PendingError::fetch();
  }
  PyRef values_array = vector_into_array(std::move(result.values));
  if (!values_array) {
    return PendingError::fetch();
  }
  in.values.release();
  in.keys.release();
  PyRef tuple = make_tuple(std::move(keys_array), std::move(values_array));
  if (!tuple) {
    return PendingError::fetch();
  }
  return tuple;
}

// Values are float64 here and no minimum row count applies, so even a single row is profiled.
template <Agg A, groupby::Order O>
CallOutcome profile_call(PyObject* bound[2]) {
  auto inputs = take_single_key_inputs<double>(bound, false);
  if (auto* error = std::get_if<PendingError>(&inputs)) {
    return std::move(*error);
  }
  SingleKeyInputs<double>& in = std::get<0>(inputs);
  auto outcome = without_gil([&] { return groupby::profile_single<A, O>(in.key_view, in.value_view); });
  if (auto* text = std::get_if<std::string>(&outcome)) {
    return PendingError::value_error(std::move(*text));
  }
  auto& profiled = std::get<0>(outcome);
  // Started after the engine has returned and the lock is held again, so the figure covers the two
  // array hand-overs but no wait for the lock.
  const ClockReading conversion_start = read_monotonic_clock();
  PyRef keys_array = vector_into_array(std::move(profiled.result.keys));
  if (!keys_array) {
    return PendingError::fetch();
  }
  PyRef values_array = vector_into_array(std::move(profiled.result.values));
  if (!values_array) {
    return PendingError::fetch();
  }
  // Read before the dict is built, since the dict carries this number; building the dict and tuple
  // is therefore not timed.
  const double conversion_seconds = seconds_between(conversion_start, read_monotonic_clock());
  PyRef dict = build_single_profile_dict(profiled.timings, conversion_seconds);
  if (!dict) {
    // The error is fetched before the references are dropped, so that no deallocation runs with an
    // exception set.
    PendingError error = PendingError::fetch();
    values_array.reset();
    keys_array.reset();
    in.values.release();
    in.keys.release();
    return error;
  }
  in.values.release();
  in.keys.release();
  PyRef tuple = make_tuple(std::move(keys_array), std::move(values_array), std::move(dict));
  if (!tuple) {
    return PendingError::fetch();
  }
  return tuple;
}

// The CPython functions (fast call with keywords) of the two frames.
template <FixedName Name, Agg A, class V, groupby::Order O>
PyObject* single_key_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  PyObject* bound[2];
  // Binding stays outside finish_call because it sets its own TypeError and holds no borrow yet.
  // It also clears `bound`, which starts uninitialized.
  if (!bind_arguments(Name.text, SINGLE_KEY_PARAMETERS, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  return finish_call([&] { return single_key_call<A, V, O>(bound); });
}

template <FixedName Name, Agg A, groupby::Order O>
PyObject* profile_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  PyObject* bound[2];
  if (!bind_arguments(Name.text, SINGLE_KEY_PARAMETERS, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  // Capturing `bound` by reference is enough, as finish_call runs the body before it returns.
  return finish_call([&] { return profile_call<A, O>(bound); });
}

}  // namespace native::python
