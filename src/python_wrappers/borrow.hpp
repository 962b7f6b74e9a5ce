// Read borrows of NumPy arrays.
//
// A ReadonlyArray holds an input array for the duration of a call: a strong
// reference plus a shared borrow recorded in the process-wide registry, both
// given back when it goes out of scope. The registry counts the shared
// borrows per memory owner (the object at the end of the array's chain of
// bases), so several borrows of one buffer coexist, as when the same array is
// both `keys` and `values`. The module only ever takes shared borrows, so no
// borrow is ever refused. The registry is used with the interpreter lock held
// only, which serialises it.
#pragma once

#include "python_wrappers/py_ref.hpp"

namespace native::python {

class ReadonlyArray {
 public:
  // Takes a new reference to `array` and a shared borrow of its memory. May
  // throw std::bad_alloc, leaving nothing taken.
  explicit ReadonlyArray(PyArrayObject* array);
  ReadonlyArray(const ReadonlyArray&) = delete;
  ReadonlyArray& operator=(const ReadonlyArray&) = delete;
  ReadonlyArray(ReadonlyArray&& other) noexcept;
  ReadonlyArray& operator=(ReadonlyArray&& other) = delete;
  ~ReadonlyArray() { release(); }

  PyArrayObject* array() const noexcept {
    return reinterpret_cast<PyArrayObject*>(array_.get());
  }
  // Gives back the borrow, then the reference. Idempotent.
  void release() noexcept;

 private:
  PyRef array_;
  const void* owner_ = nullptr;
};

}  // namespace native::python
