// The steps every entry point shares: argument binding, conversion and read
// borrow of the input arrays, the contiguity check, the length checks of the
// single-key entry points and the release of the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "python_wrappers/borrow.hpp"
#include "python_wrappers/pending_error.hpp"

namespace native::python {

// The two parameters of an entry point, both required, each given by
// position or by keyword.
struct ParameterNames {
  const char* first;
  const char* second;
};

// Binds the fast-call arguments to the two parameters. On a binding error
// sets the TypeError (nothing is held yet) and returns false.
bool bind_arguments(const char* function_name, ParameterNames names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject* bound[2]);

enum class ElementType { I64, F64 };

template <class T>
constexpr ElementType element_type_of() {
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>);
  return std::is_same_v<T, double> ? ElementType::F64 : ElementType::I64;
}

// Converts an argument that must be a one-dimensional array (or subclass) of
// an element type equivalent to the native int64 or float64 and takes its
// read borrow; otherwise the TypeError naming the parameter.
Checked<ReadonlyArray> convert_array(PyObject* object, const char* parameter, ElementType type);

// The elements of a converted array as a read-only view: an empty view for
// an empty array, else the array must be aligned, C- or F-contiguous and
// have data, or the contiguity ValueError.
Checked<std::span<const std::byte>> contiguous_bytes(const ReadonlyArray& array);

template <class T>
Checked<std::span<const T>> contiguous_view(const ReadonlyArray& array) {
  Checked<std::span<const std::byte>> bytes = contiguous_bytes(array);
  if (auto* error = std::get_if<PendingError>(&bytes)) {
    return std::move(*error);
  }
  const auto b = std::get<0>(bytes);
  return std::span<const T>(reinterpret_cast<const T*>(b.data()), b.size() / sizeof(T));
}

// The equal-length test and the minimum row count of sum, mean, count, prod,
// min and max.
std::optional<PendingError> validate_inputs(std::uint64_t n_keys, std::uint64_t n_values);

// The equal-length test alone (var, std, median and the profiling functions).
std::optional<PendingError> validate_equal_lengths(std::uint64_t n_keys, std::uint64_t n_values);

// Runs f() with the interpreter lock released; the lock is taken back when
// f returns or throws.
template <class F>
decltype(auto) without_gil(F&& f) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  return std::forward<F>(f)();
}

// Raises the C++ exception in flight as a Python one: MemoryError for
// allocation failures; anything else is a broken invariant.
PyObject* raise_current_exception() noexcept;

// Runs a call body and turns its outcome into the CPython return value. The
// body's locals (borrows, references, vectors) are gone before an error is
// set. Allocation failure anywhere in the body raises MemoryError.
template <class Body>
PyObject* finish_call(Body&& body) noexcept {
  try {
    CallOutcome outcome = std::forward<Body>(body)();
    if (auto* result = std::get_if<PyRef>(&outcome)) {
      return result->release();
    }
    std::get<PendingError>(std::move(outcome)).raise();
    return nullptr;
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace native::python
