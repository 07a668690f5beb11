#pragma once
// Cutting texts that the service logs at a code point (whether a text is well-formed UTF-8 is
// platform::isValidUtf8's question).
//
// `firstCodePoints`: the first `count` code points of `text` (counted by their lead bytes), or
// the whole text when it is shorter; a code point is never cut.
//
// Thread safety: pure functions.

#include <cstddef>
#include <string_view>

namespace tavrune::owner {

[[nodiscard]] std::string_view firstCodePoints(std::string_view text, std::size_t count);

}  // namespace tavrune::owner
