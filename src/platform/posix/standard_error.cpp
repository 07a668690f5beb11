/*
 * Writes a whole text to standard error, resuming after interrupted calls until nothing is left.
 */
#include "platform/standard_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/posix/errno_error.h"

namespace tavrune::platform {

Status writeStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return {};  // no standard error stream
      return lastError();
    }
    // A write may take only part of the text; the rest goes in the next pass.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tavrune::platform
