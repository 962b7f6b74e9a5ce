// Input errors of the engines and dispatchers are plain values: either the
// result or the text the entry point raises as ValueError.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace native::platform {

template <class T>
using Expected = std::variant<T, std::string>;

template <class T>
bool has_value(const Expected<T>& e) {
  return e.index() == 0;
}

}  // namespace native::platform
