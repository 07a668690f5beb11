#pragma once
// The Error of the calling thread's errno, as the POSIX layer reports every failed call.

#include <cerrno>

#include "platform/os_error.h"

namespace tavrune::platform {

[[nodiscard]] inline Error lastError() {
  return osError(errno);
}

}  // namespace tavrune::platform
