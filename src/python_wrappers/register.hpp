// Registration of the module's 153 functions.
#pragma once

#include "python_wrappers/python.hpp"

namespace native::python {

// Adds every function of the module to `module` in the fixed registration
// order, each under its name and appended to `__all__`. Stops at the first
// error (set as a Python exception) and returns false; the functions added
// before it stay on the module.
bool register_functions(PyObject* module);

}  // namespace native::python
