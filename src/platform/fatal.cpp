/*
 * Prints the last message through C stdio, then ends the process.
 */
#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace native::platform {

void fatal(std::string_view message) noexcept {
  // Written by length, since a string_view may lack a terminating null.
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace native::platform
