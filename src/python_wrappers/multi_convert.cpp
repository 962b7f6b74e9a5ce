#include "python_wrappers/multi_convert.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/fatal.hpp"
#include "platform/scratch.hpp"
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

// Result arrays on scratch storage. NumPy allocates an array's buffer
// through the memory handler current at its creation and frees it through
// the same handler when the array dies; the arrays made here are created
// under this module's handler, whose allocation hands NumPy a block of the
// scratch cache prepared beforehand (the partitioned key column that holds
// the result already, or a block taken from the cache, resident from an
// earlier call), and whose free gives that block back to the cache. The
// arrays so own their data as any NumPy array does (no base object), and
// repeated calls reuse resident pages instead of pages the kernel must zero.
// Every block NumPy holds is kept in `live`, keyed by its data address.
class ScratchArrays {
 public:
  // The storage of one block: a scratch vector of any element type.
  struct Owner {
    virtual ~Owner() = default;
    virtual void* data() noexcept = 0;
    virtual std::size_t bytes() const noexcept = 0;
  };
  template <class T>
  struct VectorOwner final : Owner {
    explicit VectorOwner(platform::ScratchVector<T>&& v) : vector(std::move(v)) {}
    void* data() noexcept override { return vector.data(); }
    std::size_t bytes() const noexcept override { return vector.size() * sizeof(T); }
    platform::ScratchVector<T> vector;
  };

  // A one-dimensional array of the vector's elements on its storage, the
  // pages of its block beyond its size first given back to the system so
  // that the array pins no more than its own bytes; an empty vector gives
  // an empty array of NumPy's own. Null with the error set on failure, the
  // storage then given back.
  template <class T>
  static PyRef adopt(platform::ScratchVector<T>&& v, int type_number) {
    platform::ScratchVector<T> owned = std::move(v);
    if (owned.empty()) {
      npy_intp dims[1] = {0};
      return PyRef(PyArray_SimpleNew(1, dims, type_number));
    }
    platform::scratch_release_tail(owned);
    const npy_intp n = static_cast<npy_intp>(owned.size());
    pending_ = std::make_unique<VectorOwner<T>>(std::move(owned));
    PyObject* previous = PyDataMem_SetHandler(handler());
    if (previous == nullptr) {
      pending_.reset();
      return PyRef();
    }
    npy_intp dims[1] = {n};
    PyRef array(PyArray_SimpleNew(1, dims, type_number));
    PyRef restored(PyDataMem_SetHandler(previous));
    Py_DECREF(previous);
    // Not taken when the array failed before allocating its buffer.
    pending_.reset();
    if (!restored) {
      return PyRef();
    }
    return array;
  }

 private:
  static PyObject* handler() {
    static PyDataMem_Handler table = {
        "_native.scratch", 1, {nullptr, allocate, allocate_zeroed, reallocate, release}};
    // Never freed: every array made here keeps a reference to it.
    static PyObject* capsule = PyCapsule_New(&table, "mem_handler", nullptr);
    return capsule;
  }

  // Keeps `owner` as a live block and hands out its data; null on failure.
  static void* keep(std::unique_ptr<Owner> owner) noexcept {
    try {
      void* data = owner->data();
      std::lock_guard<std::mutex> lock(mutex());
      live().emplace(data, std::move(owner));
      return data;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  static std::unique_ptr<Owner> take(void* data) noexcept {
    std::lock_guard<std::mutex> lock(mutex());
    auto it = live().find(data);
    platform::check_invariant(it != live().end(), "an array buffer the scratch handler never gave");
    std::unique_ptr<Owner> owner = std::move(it->second);
    live().erase(it);
    return owner;
  }

  // A new block of `size` bytes (any other array NumPy makes under the
  // handler, or a resize); null on failure.
  static std::unique_ptr<Owner> fresh(std::size_t size) noexcept {
    try {
      platform::ScratchVector<std::byte> v;
      v.resize(std::max<std::size_t>(size, 1));
      return std::make_unique<VectorOwner<std::byte>>(std::move(v));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  static void* allocate(void*, std::size_t size) noexcept {
    std::unique_ptr<Owner> owner = std::move(pending_);
    if (owner == nullptr || owner->bytes() < size) {
      owner = fresh(size);
    }
    return owner == nullptr ? nullptr : keep(std::move(owner));
  }

  static void* allocate_zeroed(void* ctx, std::size_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
      return nullptr;
    }
    void* data = allocate(ctx, bytes);
    if (data != nullptr) {
      std::memset(data, 0, bytes);
    }
    return data;
  }

  static void* reallocate(void*, void* data, std::size_t size) noexcept {
    std::unique_ptr<Owner> grown = fresh(size);
    if (grown == nullptr) {
      return nullptr;
    }
    if (data != nullptr) {
      std::unique_ptr<Owner> old = take(data);
      std::memcpy(grown->data(), old->data(), std::min(old->bytes(), size));
    }
    return keep(std::move(grown));
  }

  static void release(void*, void* data, std::size_t) noexcept {
    if (data != nullptr) {
      take(data);
    }
  }

  static std::unordered_map<void*, std::unique_ptr<Owner>>& live() {
    // Never destroyed: arrays may die during interpreter shutdown.
    static auto* blocks = new std::unordered_map<void*, std::unique_ptr<Owner>>();
    return *blocks;
  }

  static std::mutex& mutex() {
    static auto* m = new std::mutex();  // never destroyed, as `live`
    return *m;
  }
  // The block the next allocation hands out; set and used with the
  // interpreter lock held.
  static inline std::unique_ptr<Owner> pending_;
};

// A new one-dimensional array of n elements of T on a block of the scratch
// cache, contents not initialised; null with the error set on failure.
template <class T>
PyRef new_array(std::size_t n) {
  platform::ScratchVector<T> buffer;
  buffer.resize(n);
  return ScratchArrays::adopt(std::move(buffer), AdoptedBuffer<T>::type_number);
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
    PyRef array = new_array<std::int64_t>(n_groups);
    if (!array) {
      return PendingError::fetch();
    }
    out.keys.push_back(std::move(array));
  }
  out.values = new_array<V>(n_groups);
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
Checked<MultiResultArrays> convert_sorted(SortedGroups<V>&& groups) {
  return convert_ordered<SortedGroups<V>, V>(
      std::move(groups),
      [](SortedGroups<V>& g, std::span<std::int64_t* const> keys_out, V* values_out) {
        write_sorted_groups(g, keys_out, values_out);
      });
}

// Result columns in scratch storage adopted as they are.
template <class V>
Checked<MultiResultArrays> adopt_columns(PartitionOrderColumns<V>&& columns_in) {
  PartitionOrderColumns<V> columns = std::move(columns_in);
  MultiResultArrays out;
  out.keys.reserve(columns.keys.size());
  for (auto& column : columns.keys) {
    PyRef array = ScratchArrays::adopt(std::move(column), NPY_INT64);
    if (!array) {
      return PendingError::fetch();
    }
    out.keys.push_back(std::move(array));
  }
  out.values = ScratchArrays::adopt(std::move(columns.values), AdoptedBuffer<V>::type_number);
  if (!out.values) {
    return PendingError::fetch();
  }
  return out;
}

// Groups made into result columns by `make(groups)` with the interpreter
// lock released, then adopted.
template <class Groups, class Make>
auto convert_columns(Groups&& groups, const Make& make) {
  static_assert(sizeof(long) == sizeof(std::int64_t), "NPY_LONG is int64 on this platform");
  ensure_numpy_api();
  Groups owned = std::move(groups);
  auto columns = without_gil([&] { return make(std::move(owned)); });
  return adopt_columns(std::move(columns));
}

// Partition order: the partitioned key columns themselves become the
// result's where they can.
template <class V>
Checked<MultiResultArrays> convert_deferred(PartitionedGroups<V>&& groups) {
  return convert_columns(std::move(groups), [](PartitionedGroups<V>&& g) {
    return partition_order_columns(std::move(g));
  });
}

// First-seen order: the keys read from the input at the first rows.
template <class V>
Checked<MultiResultArrays> convert_first_seen(FirstSeenGroups<V>&& groups,
                                              native::KeyColumns key_cols) {
  return convert_columns(std::move(groups), [key_cols](FirstSeenGroups<V>&& g) {
    return first_seen_columns(std::move(g), key_cols);
  });
}

// Sorted order over plain key columns: each partitioned key column given
// back once its result column is written.
template <class V>
Checked<MultiResultArrays> convert_sorted_positions(SortedPositionGroups<V>&& groups) {
  return convert_columns(std::move(groups), [](SortedPositionGroups<V>&& g) {
    return sorted_position_columns(std::move(g));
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
