// A vector that keeps its first N elements inline, without heap storage.
#pragma once

// GCC 12 can warn, once it has inlined the move of such a vector into a
// caller, that copying the inline elements may read past them
// (-Wstringop-overread): it does not see that a vector in its inline
// storage holds at most N elements. Which callers it warns in follows its
// inlining choices over the whole unit (a change elsewhere in the unit
// brought it up in the partitioned median's fold), so it is silenced for the
// code of the boost header alone.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include <boost/container/small_vector.hpp>
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#pragma GCC diagnostic pop
#endif
#include <cstddef>

namespace native::platform {

template <class T, std::size_t N>
using SmallVector = boost::container::small_vector<T, N>;

// resize(n, UNINITIALIZED): new elements of a trivial type left unwritten,
// for a buffer about to be filled.
inline constexpr boost::container::default_init_t UNINITIALIZED = boost::container::default_init;

}  // namespace native::platform
