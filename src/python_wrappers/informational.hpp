// The three functions without arguments (no-argument calling convention).
#pragma once

#include "python_wrappers/python.hpp"

namespace native::python {

PyObject* get_fallback_threshold(PyObject* module, PyObject* unused) noexcept;
PyObject* get_thread_count(PyObject* module, PyObject* unused) noexcept;
PyObject* has_ordered_single_key_float_prod_abi(PyObject* module, PyObject* unused) noexcept;

}  // namespace native::python
