#pragma once
// UTF-8, once for every layer that checks, walks or cuts text (image paths, core output, session
// ids, case mapping). Well-formed means: no overlong forms, no surrogates, nothing above
// U+10FFFF.
//
// `decodeUtf8At` reads the code point that starts at a byte and gives its length, or nothing when
// the bytes there are not well-formed; `isValidUtf8` asks that of a whole text; `appendUtf8`
// writes one code point. `firstCodePoints` cuts a text that the service logs after a number of
// code points, counted by their lead bytes, so that a code point is never cut; it does not check
// the text (that is `isValidUtf8`'s question).
//
// Misuse: `decodeUtf8At` needs `i` inside `text`; `appendUtf8` needs a code point that is at most
// U+10FFFF and not a surrogate (others give bytes that are not UTF-8).
//
//   isValidUtf8("\xC3\xA9t\xC3\xA9");         // true
//   isValidUtf8("\xC0\xAF");                 // false (an overlong '/')
//   firstCodePoints("\xC3\xA9t\xC3\xA9", 2);  // "\xC3\xA9t"
//
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrune::platform {

// The code point of the well-formed sequence that starts at byte `i`, with its length in
// `length`; nothing when the bytes there are not well-formed UTF-8.
[[nodiscard]] std::optional<char32_t> decodeUtf8At(std::string_view text, std::size_t i,
                                                   std::size_t& length);

[[nodiscard]] bool isValidUtf8(std::string_view text);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF, not a surrogate).
void appendUtf8(std::string& out, char32_t cp);

// The first `count` code points of `text`, or the whole text when it is shorter.
[[nodiscard]] std::string_view firstCodePoints(std::string_view text, std::size_t count);

}  // namespace tavrune::platform
