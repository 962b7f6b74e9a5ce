// The one include of the CPython and NumPy headers for the module's sources.
//
// NumPy's C API is a table of pointers that the module fetches itself on the
// first array operation (numpy_api.hpp); every source sees the table through
// the same symbol and never runs NumPy's own import_array().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL native_numpy_api
#define NO_IMPORT_ARRAY
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <numpy/arrayobject.h>
#pragma GCC diagnostic pop
