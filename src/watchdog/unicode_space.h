#pragma once
// Unicode white space in UTF-8 text, for the proxy value parser.
//
// White space is the Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not
// well-formed UTF-8 are never white space.
//
// Thread safety: pure functions.

#include <string_view>
#include <vector>

namespace tavrune::watchdog {

[[nodiscard]] bool isUnicodeWhiteSpace(char32_t c);

// `text` without white space at either end.
[[nodiscard]] std::string_view trimWhiteSpace(std::string_view text);

// The pieces of `text` between the separators: every ';' and every white-space character. Empty
// pieces are kept.
[[nodiscard]] std::vector<std::string_view> splitAtSemicolonsAndWhiteSpace(std::string_view text);

}  // namespace tavrune::watchdog
