#pragma once
// Decoding and encoding UTF-8, once for every layer that checks or walks text (image paths, core
// output, session ids, case mapping). Well-formed means: no overlong forms, no surrogates, nothing
// above U+10FFFF.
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

}  // namespace tavrune::platform
