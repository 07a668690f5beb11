#pragma once
// Facts about the running process.
//
// Thread safety: may be called from any thread.

#include <cstdint>

namespace tavrune::platform {

[[nodiscard]] std::uint32_t currentProcessId();

// Ends the process at once with `code`, without running exit handlers or waiting for threads.
[[noreturn]] void exitProcessNow(int code);

}  // namespace tavrune::platform
