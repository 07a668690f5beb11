/*
 * Checks in one forward pass that text is well-formed UTF-8; empty text is valid.
 */
#include "platform/posix/utf8_check.h"

#include <cstddef>

namespace tavrune::platform::posix {

bool isValidUtf8(std::string_view text) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byteAt(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the second byte narrows for the leads that would otherwise admit
    // overlong forms, surrogates or values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      // ED A0 80 would encode U+D800, the first surrogate, so the second byte stops at 9F.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Guards the reads below: E2 82 at the end leaves two bytes where three are needed, and is
    // rejected.
    if (text.size() - i < length) return false;
    const unsigned char second = byteAt(i + 1);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const unsigned char next = byteAt(i + k);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace tavrune::platform::posix
