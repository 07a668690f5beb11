#pragma once
// Unicode lower-casing of UTF-8 text, for comparing paths without regard to letter case.
//
// `lowercaseUnicode` applies the full Unicode lower-case mapping: each code point becomes its
// lower-case form; U+0130 (capital I with dot above) becomes the two code points U+0069 U+0307;
// a capital sigma (U+03A3) that ends a word (a cased letter before it, none after it, looking
// past case-ignorable marks and punctuation) becomes the final form U+03C2, any other one U+03C3.
// Text that is all ASCII only has A-Z mapped. Bytes that are not well-formed UTF-8 are copied
// unchanged, so two texts that differ in such bytes still differ afterwards.
//
// The one-to-one mappings of single code points come from the platform:
// - Linux: towlower_l / towupper_l in the C.UTF-8 locale (ASCII only if that locale is missing).
// - Windows: LCMapStringEx with the invariant locale and LCMAP_LOWERCASE / LCMAP_UPPERCASE.
// Whether a letter counts as cased for the final-sigma rule is read from those mappings (it has a
// lower- or an upper-case partner); case-ignorable code points are the combining marks, format
// characters and the word-internal punctuation (apostrophes, full stop, colon, middle dot).
//
// Thread safety: pure functions; may be called from any thread.
//
// Example:
//
//   lowercaseUnicode("\u039F\u0394\u039F\u03A3.EXE")  // "\u03BF\u03B4\u03BF\u03C2.exe": final
//   sigma

#include <string>
#include <string_view>

namespace tavrune::platform {

[[nodiscard]] std::string lowercaseUnicode(std::string_view utf8);

// The platform's one-to-one case mappings of one code point (the code point itself when it has
// no partner). Implemented once per platform.
[[nodiscard]] char32_t simpleLowercase(char32_t c);
[[nodiscard]] char32_t simpleUppercase(char32_t c);

}  // namespace tavrune::platform
