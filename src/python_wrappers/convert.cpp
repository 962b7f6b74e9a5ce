/*
 * Turns the results of a native call into Python objects and supplies the clock arithmetic for
 * timing it. A result vector's ownership moves in steps: into a heap-allocated vector, then to a
 * capsule, then to the array whose base that capsule becomes, so that at each point exactly one
 * owner frees it. Python objects under construction sit in PyRef locals, which drop them on an
 * early return. The profile dict is built from timings the caller has already gathered, including
 * the seconds spent on the array hand-over.
 */
#include "python_wrappers/convert.hpp"

#include <time.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/fatal.hpp"
#include "python_wrappers/numpy_api.hpp"

namespace native::python {
namespace {

// Declared without a definition, so that into_array compiles only for the element types
// specialised below. A capsule keeps the pointer to its name rather than a copy, so the names are
// literals that outlive every capsule.
template <class T>
struct ResultBuffer;
template <>
struct ResultBuffer<std::int64_t> {
  static constexpr int type_number = NPY_INT64;
  static constexpr const char* capsule_name = "_native.result_buffer_i64";
};
template <>
struct ResultBuffer<double> {
  static constexpr int type_number = NPY_FLOAT64;
  static constexpr const char* capsule_name = "_native.result_buffer_f64";
};

template <class T>
void free_result_buffer(PyObject* capsule) noexcept {
  void* vector = PyCapsule_GetPointer(capsule, ResultBuffer<T>::capsule_name);
  platform::check_invariant(vector != nullptr, "result buffer capsule without its vector");
  delete static_cast<std::vector<T>*>(vector);
}

template <class T>
PyRef into_array(std::vector<T>&& v) {
  ensure_numpy_api();
  // Taking the contents into a local first means that the vector is freed on every exit, including
  // a throw from make_unique.
  std::vector<T> owned = std::move(v);
  // An empty vector may have a null data(), which NumPy would take as a request to allocate the
  // buffer itself.
  if (owned.empty()) {
    npy_intp dims[1] = {0};
    return PyRef(PyArray_SimpleNew(1, dims, ResultBuffer<T>::type_number));
  }
  auto holder = std::make_unique<std::vector<T>>(std::move(owned));
  npy_intp dims[1] = {static_cast<npy_intp>(holder->size())};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
  void* data = holder->data();
  PyRef capsule(PyCapsule_New(holder.get(), ResultBuffer<T>::capsule_name, free_result_buffer<T>));
  if (!capsule) {
    return PyRef();  // `holder` frees the vector
  }
  // Released only once the capsule exists: earlier, a failed PyCapsule_New would leak the vector;
  // if never, both would delete it.
  holder.release();  // the capsule owns the vector now
  // PyArray_NewFromDescr steals the descriptor reference, also on failure.
  PyRef array(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(ResultBuffer<T>::type_number),
                                   1, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) {
    return PyRef();  // `capsule` frees the vector
  }
  // PyArray_SetBaseObject steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    return PyRef();  // the array never owned the buffer; the capsule freed it
  }
  return array;
}

// Inserts key -> value, taking over `value`; false with the error set.
bool insert(PyObject* dict, const char* key, PyObject* value) {
  // A null `value` is accepted, so callers can pass the result of a constructor call unchecked.
  // PyDict_SetItem takes its own references, so `k` and `v` drop theirs on return.
  PyRef v(value);
  if (!v) {
    return false;
  }
  PyRef k(PyUnicode_FromString(key));
  if (!k) {
    return false;
  }
  return PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

}  // namespace

PyRef vector_into_array(std::vector<std::int64_t>&& v) { return into_array(std::move(v)); }
PyRef vector_into_array(std::vector<double>&& v) { return into_array(std::move(v)); }

PyRef make_tuple(PyRef first, PyRef second) {
  PyRef tuple(PyTuple_New(2));
  if (tuple) {
    // PyTuple_SET_ITEM steals the reference, hence release(); if the tuple was not created, the
    // parameters still own theirs.
    PyTuple_SET_ITEM(tuple.get(), 0, first.release());
    PyTuple_SET_ITEM(tuple.get(), 1, second.release());
  }
  return tuple;
}

PyRef make_tuple(PyRef first, PyRef second, PyRef third) {
  PyRef tuple(PyTuple_New(3));
  if (tuple) {
    PyTuple_SET_ITEM(tuple.get(), 0, first.release());
    PyTuple_SET_ITEM(tuple.get(), 1, second.release());
    PyTuple_SET_ITEM(tuple.get(), 2, third.release());
  }
  return tuple;
}

PyRef build_single_profile_dict(const groupby::ProfileTimings& timings,
                                double conversion_seconds) {
  PyRef dict(PyDict_New());
  if (!dict) {
    return dict;
  }
  // 12 partial groups merged into 4 final ones give 3.0; no final groups give 0.0 instead of a
  // division by zero.
  const double ratio = timings.final_group_count == 0
                           ? 0.0
                           : static_cast<double>(timings.partial_group_total) /
                                 static_cast<double>(timings.final_group_count);
  const double materialize = conversion_seconds + timings.materialize_s;
  const double total = materialize + ((timings.local_build_s + timings.merge_s) + timings.reorder_s);
  PyObject* d = dict.get();
  // && stops at the first failure, so no further Python call runs with an exception set, and its
  // left-to-right order fixes the order of the entries.
  const bool ok =
      insert(d, "local_build_s", PyFloat_FromDouble(timings.local_build_s)) &&
      insert(d, "merge_s", PyFloat_FromDouble(timings.merge_s)) &&
      insert(d, "reorder_s", PyFloat_FromDouble(timings.reorder_s)) &&
      insert(d, "materialize_s", PyFloat_FromDouble(materialize)) &&
      insert(d, "native_total_s", PyFloat_FromDouble(total)) &&
      insert(d, "partial_group_total", PyLong_FromUnsignedLongLong(timings.partial_group_total)) &&
      insert(d, "final_group_count", PyLong_FromUnsignedLongLong(timings.final_group_count)) &&
      insert(d, "partial_to_final_ratio", PyFloat_FromDouble(ratio));
  if (!ok) {
    return PyRef();  // the dict goes with `dict`
  }
  return dict;
}

ClockReading read_monotonic_clock() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    platform::fatal("clock_gettime(CLOCK_MONOTONIC) failed");
  }
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

double seconds_between(ClockReading start, ClockReading end) noexcept {
  std::int64_t seconds = end.seconds - start.seconds;
  std::int64_t nanoseconds = end.nanoseconds - start.nanoseconds;
  // Borrows one second: from 1 s 900000000 ns to 3 s 100000000 ns the differences are 2 and
  // -800000000, which become 1 and 200000000, so 1.2.
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += 1000000000;
  }
  // Tested after the borrow, so that an end earlier within the same second, now at -1, is caught
  // too.
  if (seconds < 0) {
    return 0.0;
  }
  return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace native::python
