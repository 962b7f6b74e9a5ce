/*
 * Turns the raw arguments of a fast call into checked byte views, and failures into Python
 * exceptions. Errors travel in two ways: binding sets the Python error itself and reports false,
 * while the conversion, contiguity and length checks hand back a PendingError for the caller to
 * raise once its borrows are gone. Binding has to succeed first, because conversion expects both
 * objects to be present. The byte views point into the arrays' own memory, so they hold only as
 * long as the arrays do.
 */
#include "python_wrappers/shared.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "aggregation/agg_kind.hpp"
#include "platform/fatal.hpp"
#include "python_wrappers/numpy_api.hpp"

namespace native::python {

bool bind_arguments(const char* function_name, ParameterNames names, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject* bound[2]) {
  const char* const parameter[2] = {names.first, names.second};
  // Null marks a parameter as not given yet. The duplicate and missing checks below rely on it, so
  // both slots are cleared before either is filled.
  bound[0] = nullptr;
  bound[1] = nullptr;
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "%s() takes 2 positional arguments but %zd were given",
                 function_name, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    bound[i] = args[i];
  }
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    int slot = -1;
    for (int p = 0; p < 2; ++p) {
      if (PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, parameter[p]) == 0) {
        slot = p;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                   function_name, keyword);
      return false;
    }
    if (bound[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_name,
                   parameter[slot]);
      return false;
    }
    // Keyword values follow the positional ones in `args`: for f(k, values=v), nargs is 1 and
    // keyword 0 has its value in args[1]. The slots take no reference of their own.
    bound[slot] = args[nargs + k];
  }
  if (bound[0] == nullptr && bound[1] == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing 2 required positional arguments: '%s' and '%s'",
                 function_name, parameter[0], parameter[1]);
    return false;
  }
  for (int p = 0; p < 2; ++p) {
    if (bound[p] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                   function_name, parameter[p]);
      return false;
    }
  }
  return true;
}

namespace {

// "'list' object is not an instance of 'ndarray'", or for None
// "'None' is not an instance of 'ndarray'".
std::string not_an_array_text(PyObject* object) {
  if (object == Py_None) {
    return "'None' is not an instance of 'ndarray'";
  }
  std::string type_name = "?";
  PyRef qualname(PyType_GetQualName(Py_TYPE(object)));
  if (qualname) {
    if (const char* utf8 = PyUnicode_AsUTF8(qualname.get())) {
      type_name = utf8;
    }
  }
  // A failed name lookup or UTF-8 conversion leaves an exception set; it is dropped here and the
  // text keeps "?".
  PyErr_Clear();
  return "'" + type_name + "' object is not an instance of 'ndarray'";
}

bool has_element_type(PyArrayObject* array, ElementType type) {
  PyArray_Descr* descr = PyArray_DESCR(array);
  // This returns a new reference, hence the release below, while PyArray_DESCR lends one.
  // Equivalence also admits a distinct descriptor of the same layout, but not a byte-swapped one.
  PyArray_Descr* wanted = PyArray_DescrFromType(type == ElementType::F64 ? NPY_DOUBLE : NPY_LONG);
  const bool same = descr == wanted || PyArray_EquivTypes(descr, wanted);
  Py_XDECREF(wanted);
  return same;
}

}  // namespace

Checked<ReadonlyArray> convert_array(PyObject* object, const char* parameter, ElementType type) {
  ensure_numpy_api();
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // A wrong dimension count or element type falls through to the same TypeError as an object
    // that is no array.
    if (PyArray_NDIM(array) == 1 && has_element_type(array, type)) {
      return ReadonlyArray(array);
    }
  }
  return PendingError::type_error("argument '" + std::string(parameter) +
                                  "': " + not_an_array_text(object));
}

Checked<std::span<const std::byte>> contiguous_bytes(const ReadonlyArray& input) {
  PyArrayObject* array = input.array();
  npy_intp count = 1;
  for (int d = 0; d < PyArray_NDIM(array); ++d) {
    count *= PyArray_DIMS(array)[d];
  }
  // Empty arrays leave before the flag and pointer tests, so a null data pointer is no error for
  // them.
  if (count == 0) {
    return std::span<const std::byte>();
  }
  const int flags = PyArray_FLAGS(array);
  const void* data = PyArray_DATA(array);
  // A step such as a[::2] on 8-byte elements gives a stride of 16 and neither contiguity flag.
  // Alignment matters because contiguous_view reads the bytes as whole elements.
  if ((flags & NPY_ARRAY_ALIGNED) == 0 ||
      (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) == 0 || data == nullptr) {
    return PendingError::value_error(
        "Array must be C-contiguous. Use np.ascontiguousarray() first.");
  }
  return std::span<const std::byte>(static_cast<const std::byte*>(data),
                                    static_cast<std::size_t>(count) *
                                        static_cast<std::size_t>(PyArray_ITEMSIZE(array)));
}

std::optional<PendingError> validate_equal_lengths(std::uint64_t n_keys, std::uint64_t n_values) {
  if (n_keys != n_values) {
    return PendingError::value_error(platform::format_message(
        "keys and values must have the same length, got {} and {}", n_keys, n_values));
  }
  return std::nullopt;
}

std::optional<PendingError> validate_inputs(std::uint64_t n_keys, std::uint64_t n_values) {
  // Lengths come first: 3 keys with 2 values report the mismatch, not the small size. After it,
  // testing n_keys alone covers both.
  if (auto error = validate_equal_lengths(n_keys, n_values)) {
    return error;
  }
  if (n_keys < FALLBACK_THRESHOLD) {
    return PendingError::value_error(platform::format_message(
        "Dataset too small for acceleration (got {}, need at least {}), use pandas directly",
        n_keys, FALLBACK_THRESHOLD));
  }
  return std::nullopt;
}

PyObject* raise_current_exception() noexcept {
  try {
    // Rethrows to sort by type, so this must be called from inside a catch handler; with no
    // exception in flight, `throw;` terminates the process.
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    platform::fatal(std::string("_native: unexpected exception: ") + e.what());
  } catch (...) {
    platform::fatal("_native: unexpected exception");
  }
}

}  // namespace native::python
