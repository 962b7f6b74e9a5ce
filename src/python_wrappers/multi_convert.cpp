#include "python_wrappers/multi_convert.hpp"

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/fatal.hpp"
#include "python_wrappers/convert.hpp"
#include "python_wrappers/multi_fill.hpp"
#include "python_wrappers/numpy_api.hpp"
#include "python_wrappers/shared.hpp"

namespace native::python {
namespace {

template <class T>
struct AdoptedBuffer;
template <>
struct AdoptedBuffer<std::int64_t> {
  static constexpr int type_number = NPY_INT64;
  static constexpr const char* capsule_name = "_native.multi_result_buffer_i64";
};
template <>
struct AdoptedBuffer<double> {
  static constexpr int type_number = NPY_FLOAT64;
  static constexpr const char* capsule_name = "_native.multi_result_buffer_f64";
};

template <class T>
void free_adopted_buffer(PyObject* capsule) noexcept {
  void* buffer = PyCapsule_GetPointer(capsule, AdoptedBuffer<T>::capsule_name);
  platform::check_invariant(buffer != nullptr, "result buffer capsule without its buffer");
  delete static_cast<UninitVector<T>*>(buffer);
}

// A one-dimensional array that takes over the buffer without copying (an
// owner capsule as its base frees it with the array); an empty buffer gives
// an empty array of NumPy's own. Null with the error set on failure, the
// buffer then freed.
template <class T>
PyRef adopt_buffer(UninitVector<T>&& v) {
  UninitVector<T> owned = std::move(v);
  if (owned.empty()) {
    npy_intp dims[1] = {0};
    return PyRef(PyArray_SimpleNew(1, dims, AdoptedBuffer<T>::type_number));
  }
  auto holder = std::make_unique<UninitVector<T>>(std::move(owned));
  npy_intp dims[1] = {static_cast<npy_intp>(holder->size())};
  npy_intp strides[1] = {static_cast<npy_intp>(sizeof(T))};
  void* data = holder->data();
  PyRef capsule(PyCapsule_New(holder.get(), AdoptedBuffer<T>::capsule_name, free_adopted_buffer<T>));
  if (!capsule) {
    return PyRef();  // `holder` frees the buffer
  }
  holder.release();  // the capsule owns the buffer now
  // PyArray_NewFromDescr steals the descriptor reference, also on failure.
  PyRef array(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(AdoptedBuffer<T>::type_number),
                                   1, dims, strides, data, NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) {
    return PyRef();  // `capsule` frees the buffer
  }
  // PyArray_SetBaseObject steals the capsule reference, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    return PyRef();  // the array never owned the buffer; the capsule freed it
  }
  return array;
}

template <class V>
bool takes_small_path(const MultiGroupByResult<V>& result) {
  if (result.order) {
    return false;
  }
  const auto cells = key_cell_count(result.values.size(), result.n_keys);
  return cells && *cells <= EAGER_REORDER_MAX_CELLS;
}

// Key rows split into one exactly sized vector per column, each adopted by
// NumPy, then the values vector adopted as it is.
template <class V>
Checked<MultiResultArrays> convert_small(MultiGroupByResult<V>&& result) {
  const std::size_t n_groups = result.values.size();
  const std::size_t n_keys = static_cast<std::size_t>(result.n_keys);
  platform::check_invariant(result.keys_flat.size() >= n_groups * n_keys,
                            "result keys_flat shorter than n_groups * n_keys");
  std::vector<std::vector<std::int64_t>> columns(n_keys);
  for (auto& column : columns) {
    column.reserve(n_groups);
  }
  const std::int64_t* row = result.keys_flat.data();
  for (std::size_t g = 0; g < n_groups; ++g, row += n_keys) {
    for (std::size_t c = 0; c < n_keys; ++c) {
      columns[c].push_back(row[c]);
    }
  }
  MultiResultArrays out;
  out.keys.reserve(n_keys);
  for (auto& column : columns) {
    PyRef array = vector_into_array(std::move(column));
    if (!array) {
      return PendingError::fetch();
    }
    out.keys.push_back(std::move(array));
  }
  out.values = adopt_buffer(std::move(result.values));
  if (!out.values) {
    return PendingError::fetch();
  }
  UninitVector<std::int64_t>().swap(result.keys_flat);
  return out;
}

// A new one-dimensional C-order array of n elements whose buffer NumPy
// allocates, contents not initialised; null with the error set on failure.
PyRef new_array(int type_number, std::size_t n) {
  PyArray_Descr* descr = PyArray_DescrFromType(type_number);
  if (descr == nullptr) {
    return PyRef();
  }
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  // Steals the descriptor reference, also on failure.
  return PyRef(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr));
}

template <class T>
T* data_of(const PyRef& array) {
  void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
  if (data == nullptr) {
    platform::fatal("numpy array data pointer is non-null");
  }
  return static_cast<T*>(data);
}

// New arrays of n_groups entries, one per key column and one for the
// values, with their buffers' addresses; the error to raise on failure.
template <class V>
struct NewArrays {
  MultiResultArrays arrays;
  std::vector<std::int64_t*> key_buffers;
  V* value_buffer = nullptr;
};

template <class V>
Checked<NewArrays<V>> new_result_arrays(std::size_t n_groups, std::size_t n_keys) {
  NewArrays<V> made;
  MultiResultArrays& out = made.arrays;
  out.keys.reserve(n_keys);
  for (std::size_t c = 0; c < n_keys; ++c) {
    PyRef array = new_array(NPY_LONG, n_groups);
    if (!array) {
      return PendingError::fetch();
    }
    out.keys.push_back(std::move(array));
  }
  out.values = new_array(std::is_same_v<V, double> ? NPY_DOUBLE : NPY_LONG, n_groups);
  if (!out.values) {
    return PendingError::fetch();
  }
  made.key_buffers.reserve(n_keys);
  for (const PyRef& array : out.keys) {
    made.key_buffers.push_back(data_of<std::int64_t>(array));
  }
  made.value_buffer = data_of<V>(out.values);
  return made;
}

// Groups written into new arrays by `write(groups, key_buffers,
// value_buffer)` with the interpreter lock released; their storage is freed
// there too.
template <class Groups, class V, class Write>
Checked<MultiResultArrays> convert_ordered(Groups&& groups, const Write& write) {
  static_assert(sizeof(long) == sizeof(std::int64_t), "NPY_LONG is int64 on this platform");
  ensure_numpy_api();
  Groups owned = std::move(groups);
  auto made = new_result_arrays<V>(static_cast<std::size_t>(owned.n_groups()),
                                   static_cast<std::size_t>(owned.n_keys));
  if (auto* error = std::get_if<PendingError>(&made)) {
    return std::move(*error);
  }
  NewArrays<V>& arrays = std::get<0>(made);
  without_gil([&] {
    write(owned, arrays.key_buffers, arrays.value_buffer);
    Groups consumed = std::move(owned);
  });
  return std::move(arrays.arrays);
}

template <class V>
Checked<MultiResultArrays> convert_first_seen(FirstSeenGroups<V>&& groups,
                                              native::KeyColumns key_cols) {
  return convert_ordered<FirstSeenGroups<V>, V>(
      std::move(groups), [key_cols](FirstSeenGroups<V>& g,
                                    std::span<std::int64_t* const> keys_out, V* values_out) {
        write_first_seen_groups(g, key_cols, keys_out, values_out);
      });
}

template <class V>
Checked<MultiResultArrays> convert_sorted(SortedGroups<V>&& groups) {
  return convert_ordered<SortedGroups<V>, V>(
      std::move(groups),
      [](SortedGroups<V>& g, std::span<std::int64_t* const> keys_out, V* values_out) {
        write_sorted_groups(g, keys_out, values_out);
      });
}

template <class V>
Checked<MultiResultArrays> convert_sorted_positions(SortedPositionGroups<V>&& groups) {
  return convert_ordered<SortedPositionGroups<V>, V>(
      std::move(groups),
      [](SortedPositionGroups<V>& g, std::span<std::int64_t* const> keys_out, V* values_out) {
        write_sorted_position_groups(g, keys_out, values_out);
      });
}

// Partition order: the groups go straight from their partitions.
template <class V>
Checked<MultiResultArrays> convert_deferred(PartitionedGroups<V>&& groups) {
  return convert_ordered<PartitionedGroups<V>, V>(
      std::move(groups),
      [](PartitionedGroups<V>& g, std::span<std::int64_t* const> keys_out, V* values_out) {
        write_partitioned_groups(std::move(g), keys_out, values_out);
      });
}

// New arrays, filled from the result (order applied) with the interpreter
// lock released.
template <class V>
Checked<MultiResultArrays> convert_large(MultiGroupByResult<V>&& result) {
  auto made = new_result_arrays<V>(result.values.size(), static_cast<std::size_t>(result.n_keys));
  if (auto* error = std::get_if<PendingError>(&made)) {
    return std::move(*error);
  }
  NewArrays<V>& arrays = std::get<0>(made);
  without_gil([&] {
    fill_multi_result<V>(result, arrays.key_buffers, arrays.value_buffer);
    // The result's vectors are no longer needed: free them while other
    // Python threads may run.
    MultiGroupByResult<V> consumed = std::move(result);
  });
  return std::move(arrays.arrays);
}

template <class V>
Checked<MultiResultArrays> convert(MultiGroupByResult<V>&& result) {
  static_assert(sizeof(long) == sizeof(std::int64_t), "NPY_LONG is int64 on this platform");
  ensure_numpy_api();
  MultiGroupByResult<V> owned = std::move(result);
  if (takes_small_path(owned)) {
    return convert_small(std::move(owned));
  }
  return convert_large(std::move(owned));
}

}  // namespace

Checked<MultiResultArrays> convert_multi_result_f64(MultiGroupByResult<double>&& result) {
  return convert(std::move(result));
}

Checked<MultiResultArrays> convert_multi_result_i64(MultiGroupByResult<std::int64_t>&& result) {
  return convert(std::move(result));
}

Checked<MultiResultArrays> convert_partitioned_groups_f64(PartitionedGroups<double>&& groups) {
  return convert_deferred(std::move(groups));
}

Checked<MultiResultArrays> convert_partitioned_groups_i64(
    PartitionedGroups<std::int64_t>&& groups) {
  return convert_deferred(std::move(groups));
}

Checked<MultiResultArrays> convert_first_seen_groups_f64(FirstSeenGroups<double>&& groups,
                                                         native::KeyColumns key_cols) {
  return convert_first_seen(std::move(groups), key_cols);
}

Checked<MultiResultArrays> convert_first_seen_groups_i64(FirstSeenGroups<std::int64_t>&& groups,
                                                         native::KeyColumns key_cols) {
  return convert_first_seen(std::move(groups), key_cols);
}

Checked<MultiResultArrays> convert_sorted_groups_f64(SortedGroups<double>&& groups) {
  return convert_sorted(std::move(groups));
}

Checked<MultiResultArrays> convert_sorted_groups_i64(SortedGroups<std::int64_t>&& groups) {
  return convert_sorted(std::move(groups));
}

Checked<MultiResultArrays> convert_sorted_position_groups_f64(
    SortedPositionGroups<double>&& groups) {
  return convert_sorted_positions(std::move(groups));
}

Checked<MultiResultArrays> convert_sorted_position_groups_i64(
    SortedPositionGroups<std::int64_t>&& groups) {
  return convert_sorted_positions(std::move(groups));
}

}  // namespace native::python
