// A vector that keeps its first N elements inline, without heap storage.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>

namespace native::platform {

template <class T, std::size_t N>
using SmallVector = boost::container::small_vector<T, N>;

}  // namespace native::platform
