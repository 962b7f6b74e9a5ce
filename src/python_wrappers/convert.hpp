// Hand-over of result vectors to NumPy and the profile dict.
#pragma once

#include <cstdint>
#include <vector>

#include "groupby/api.hpp"
#include "python_wrappers/py_ref.hpp"

namespace native::python {

// Consumes `v` and returns a new one-dimensional writeable array over the
// vector's own buffer (no copy): the array's base is a capsule that owns the
// vector and frees it when NumPy releases the base. An empty vector gives a
// plain empty array. Null with a Python exception set on failure (the vector
// is freed). Needs the interpreter lock; may throw std::bad_alloc.
PyRef vector_into_array(std::vector<std::int64_t>&& v);
PyRef vector_into_array(std::vector<double>&& v);

// A 2-tuple or 3-tuple taking over the given references; null with the
// error set on failure (the references are then dropped).
PyRef make_tuple(PyRef first, PyRef second);
PyRef make_tuple(PyRef first, PyRef second, PyRef third);

// The profile dict of a profiled run, its eight entries in their fixed
// order; `conversion_seconds` is the time the array hand-over took. Null
// with a Python exception set on failure (nothing of the dict survives).
PyRef build_single_profile_dict(const groupby::ProfileTimings& timings,
                                double conversion_seconds);

// The monotonic clock (CLOCK_MONOTONIC); a failed read aborts.
struct ClockReading {
  std::int64_t seconds;
  std::int64_t nanoseconds;
};
ClockReading read_monotonic_clock() noexcept;

// Seconds from `start` to `end`, 0.0 when `end` reads earlier.
double seconds_between(ClockReading start, ClockReading end) noexcept;

}  // namespace native::python
