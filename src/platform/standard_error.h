#pragma once
// Writing to the process's standard error stream.
//
// A service started by the service manager normally has no standard error stream; the write is
// then skipped and counts as success. Only a stream that exists and refuses the bytes fails.
//
// Platform differences: Windows takes the handle from GetStdHandle(STD_ERROR_HANDLE) (none when
// it is null or invalid); Linux writes file descriptor 2 (none when it is closed).
//
// Thread safety: may be called from any thread; concurrent texts may interleave.

#include <string_view>

#include "platform/result.h"

namespace tavrune::platform {

// Writes every byte of `text` (repeating partial writes) to standard error.
[[nodiscard]] Status writeStandardError(std::string_view text);

}  // namespace tavrune::platform
