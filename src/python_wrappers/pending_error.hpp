// A Python exception that a call raises only after it has given back
// everything it holds (borrows, references, result buffers).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "python_wrappers/py_ref.hpp"

namespace native::python {

class PendingError {
 public:
  static PendingError value_error(std::string message) {
    return PendingError(PyExc_ValueError, std::move(message));
  }
  static PendingError type_error(std::string message) {
    return PendingError(PyExc_TypeError, std::move(message));
  }
  // Takes over the exception currently set by the C API (a failed
  // allocation, a refused insertion); SystemError if none is set.
  static PendingError fetch() {
    PendingError e(nullptr, std::string());
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
      e.type_ = PyExc_SystemError;
      e.message_ = "attempted to fetch exception but none was set";
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      return e;
    }
    e.fetched_type_ = PyRef(type);
    e.fetched_value_ = PyRef(value);
    e.fetched_traceback_ = PyRef(traceback);
    return e;
  }

  // Sets the exception; the caller then returns nullptr to Python.
  void raise() && {
    if (fetched_type_) {
      PyErr_Restore(fetched_type_.release(), fetched_value_.release(),
                    fetched_traceback_.release());
      return;
    }
    PyErr_SetString(type_, message_.c_str());
  }

 private:
  PendingError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}

  PyObject* type_;  // a borrowed built-in exception type
  std::string message_;
  PyRef fetched_type_;
  PyRef fetched_value_;
  PyRef fetched_traceback_;
};

// Takes the exception currently set by the C API (it is cleared) and
// returns str() of it; nullopt when none is set or its text cannot be
// rendered, in which case the rendering's own exception is set.
inline std::optional<std::string> take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const PyRef owned_type(type);
  const PyRef owned_value(value);
  const PyRef owned_traceback(traceback);
  if (!owned_value) {
    return std::nullopt;
  }
  const PyRef text(PyObject_Str(owned_value.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    return std::nullopt;
  }
  return std::string(utf8);
}

// The value of a step of a call, or the error that ends the call.
template <class T>
using Checked = std::variant<T, PendingError>;

// The outcome of a call body: its new reference, or the error to raise once
// the body's locals are gone.
using CallOutcome = Checked<PyRef>;

}  // namespace native::python
