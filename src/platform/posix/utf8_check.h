#pragma once
// Strict UTF-8 validation of texts that come from the system as bytes (file names, links).
//
// Well-formed means what Unicode calls it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF and no truncated sequence.
//
// Thread safety: a pure function.

#include <string_view>

namespace tavrune::platform::posix {

[[nodiscard]] bool isValidUtf8(std::string_view text);

}  // namespace tavrune::platform::posix
