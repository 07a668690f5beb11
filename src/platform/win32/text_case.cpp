#include "platform/text_case.h"

#include <windows.h>

namespace tavrune::platform {
namespace {

// The one code point `c` maps to under `flags` in the invariant locale, or `c` when the mapping
// is not one code point.
char32_t mapCodePoint(char32_t c, DWORD flags) {
  wchar_t in[2];
  int inLength = 1;
  if (c >= 0x10000) {
    const char32_t v = c - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    inLength = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[4] = {};
  const int n =
      LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in, inLength, out, 4, nullptr, nullptr, 0);
  if (n == 1) {
    const auto u = static_cast<char32_t>(out[0]);
    return (u >= 0xD800 && u <= 0xDFFF) ? c : u;
  }
  if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return c;
}

}  // namespace

char32_t simpleLowercase(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
  return mapCodePoint(c, LCMAP_LOWERCASE);
}

char32_t simpleUppercase(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - U'a' + U'A' : c;
  return mapCodePoint(c, LCMAP_UPPERCASE);
}

}  // namespace tavrune::platform
