// Fatal errors for broken invariants, and a tiny "{}" message formatter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace native::platform {

// Writes `message` to standard error and aborts the process. Only for broken
// internal invariants (an index out of range, a lookup that must succeed, a
// parallel collection of the wrong size); input errors and allocation
// failures take other roads.
[[noreturn]] void fatal(std::string_view message) noexcept;

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return std::string(s); }
template <class T>
  requires std::is_integral_v<T>
std::string to_text(T v) {
  return std::to_string(v);
}
}  // namespace detail

// Replaces each "{}" of `pattern`, left to right, with the next argument.
// Surplus placeholders stay as they are; surplus arguments are ignored.
template <class... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  std::string parts[] = {detail::to_text(args)..., std::string()};
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        next < sizeof...(Args)) {
      out += parts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Aborts through fatal() unless `condition` holds.
inline void check_invariant(bool condition, std::string_view what) noexcept {
  if (!condition) [[unlikely]] {
    fatal(what);
  }
}

}  // namespace native::platform
