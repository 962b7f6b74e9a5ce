#include "python_wrappers/informational.hpp"

#include "aggregation/agg_kind.hpp"
#include "platform/pool.hpp"
#include "python_wrappers/shared.hpp"

namespace native::python {

PyObject* get_fallback_threshold(PyObject*, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(FALLBACK_THRESHOLD);
}

// The pool of the calling thread if it is a worker of one, else the
// process-wide pool, created here if no call has created it yet.
PyObject* get_thread_count(PyObject*, PyObject*) noexcept {
  try {
    return PyLong_FromUnsignedLongLong(platform::thread_count());
  } catch (...) {
    return raise_current_exception();
  }
}

// The product of f64 values in every order is a left fold in row order.
PyObject* has_ordered_single_key_float_prod_abi(PyObject*, PyObject*) noexcept {
  Py_RETURN_TRUE;
}

}  // namespace native::python
