#pragma once
// The largest piece of a buffer that one ReadFile, WriteFile or BCryptHashData call is given:
// their lengths are DWORDs, and a larger buffer goes in pieces.

#include <cstddef>

namespace tavrune::platform {

inline constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace tavrune::platform
