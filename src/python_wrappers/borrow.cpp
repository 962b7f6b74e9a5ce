#include "python_wrappers/borrow.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <utility>

#include "platform/fatal.hpp"

namespace native::python {
namespace {

// Memory owner -> number of shared borrows. Never destroyed: arrays may be
// released during interpreter shutdown, after static destruction.
boost::unordered_flat_map<const void*, std::size_t>& registry() {
  static auto* map = new boost::unordered_flat_map<const void*, std::size_t>();
  return *map;
}

// The object at the end of the array's chain of bases: the array that owns
// its buffer, or the foreign object that does.
const void* memory_owner(PyArrayObject* array) noexcept {
  PyObject* current = reinterpret_cast<PyObject*>(array);
  while (PyArray_Check(current)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr) {
      break;
    }
    current = base;
  }
  return current;
}

}  // namespace

ReadonlyArray::ReadonlyArray(PyArrayObject* array) {
  Py_INCREF(array);
  PyRef ref(reinterpret_cast<PyObject*>(array));
  const void* owner = memory_owner(array);
  ++registry()[owner];  // may throw std::bad_alloc; `ref` then drops the reference
  array_ = std::move(ref);
  owner_ = owner;
}

ReadonlyArray::ReadonlyArray(ReadonlyArray&& other) noexcept
    : array_(std::move(other.array_)), owner_(std::exchange(other.owner_, nullptr)) {}

void ReadonlyArray::release() noexcept {
  if (!array_) {
    return;
  }
  auto& map = registry();
  auto it = map.find(owner_);
  platform::check_invariant(it != map.end() && it->second > 0,
                            "array borrow released without being recorded");
  if (--it->second == 0) {
    map.erase(it);
  }
  owner_ = nullptr;
  array_.reset();
}

}  // namespace native::python
