#pragma once
// Small UTF-8 helpers for texts that the service logs.
//
// `isValidUtf8`: well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
// `firstCodePoints`: the first `count` code points of `text` (counted by their lead bytes), or
// the whole text when it is shorter; a code point is never cut.
//
// Thread safety: pure functions.

#include <cstddef>
#include <string_view>

#include "platform/utf8.h"

namespace tavrune::owner {

using platform::isValidUtf8;

[[nodiscard]] std::string_view firstCodePoints(std::string_view text, std::size_t count);

}  // namespace tavrune::owner
