#pragma once
// Rendering of operating-system error codes.
//
// Every platform failure that reaches a log line or an answer is shown as
// "{message} (os error {code})", where {message} is the system's own text for the code
// (FormatMessageW on Windows, strerror on Linux) without a trailing line break or full stop
// handling of its own. Implemented once per platform.
//
// Thread safety: may be called from any thread (Linux: strerror_r, never strerror).
//
// Example:
//
//   osError(2)  // Linux: {2, "No such file or directory (os error 2)"}

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace tavrune::platform {

// The system's message text for `code`, without trailing line breaks.
[[nodiscard]] std::string systemMessage(std::int64_t code);

// "{message} (os error {code})".
[[nodiscard]] std::string renderOsError(std::int64_t code);

// An Error carrying `code` and its rendered text.
[[nodiscard]] inline Error osError(std::int64_t code) {
  return Error{code, renderOsError(code), {}};
}

}  // namespace tavrune::platform
