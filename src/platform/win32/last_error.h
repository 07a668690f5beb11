#pragma once
// The Error of the calling thread's last Win32 error, as the Windows layer reports every failed
// call.

#include <windows.h>

#include "platform/os_error.h"

namespace tavrune::platform {

[[nodiscard]] inline Error lastError() {
  return osError(::GetLastError());
}

}  // namespace tavrune::platform
