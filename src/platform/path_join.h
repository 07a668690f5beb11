#pragma once
// Joining a directory and a name with this platform's separator: "/" on Linux, "\" on Windows
// (where a directory already ending in "/" or "\" gets none added).
//
// Thread safety: a pure function.

#include <string>
#include <string_view>

namespace tavrune::platform {

[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tavrune::platform
