#include "platform/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace tavrune::platform {
namespace {

// The C.UTF-8 locale, opened once and kept for the life of the process; null when the system
// has none, in which case only ASCII letters are mapped.
locale_t utf8Locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t{});
    return l;
  }();
  return locale;
}

char32_t asciiLower(char32_t c) {
  return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
}

char32_t asciiUpper(char32_t c) {
  return (c >= U'a' && c <= U'z') ? c - U'a' + U'A' : c;
}

}  // namespace

char32_t simpleLowercase(char32_t c) {
  if (c < 0x80) return asciiLower(c);
  const locale_t locale = utf8Locale();
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

char32_t simpleUppercase(char32_t c) {
  if (c < 0x80) return asciiUpper(c);
  const locale_t locale = utf8Locale();
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

}  // namespace tavrune::platform
