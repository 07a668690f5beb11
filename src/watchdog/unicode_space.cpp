#include "watchdog/unicode_space.h"

#include <cstddef>

#include "platform/utf8.h"

namespace tavrune::watchdog {
namespace {

// The length of the white-space character at byte `i`, or 0 when there is none.
std::size_t whiteSpaceAt(std::string_view text, std::size_t i) {
  std::size_t length = 0;
  const auto cp = platform::decodeUtf8At(text, i, length);
  return cp && isUnicodeWhiteSpace(*cp) ? length : 0;
}

// Whether the text ends in a white-space character, and that character's length.
std::size_t whiteSpaceBefore(std::string_view text, std::size_t end) {
  // A UTF-8 sequence is at most four bytes long.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    std::size_t length = 0;
    const auto cp = platform::decodeUtf8At(text, end - back, length);
    if (cp && length == back) return isUnicodeWhiteSpace(*cp) ? length : 0;
  }
  return 0;
}

}  // namespace

bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = whiteSpaceAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = whiteSpaceBefore(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitAtSemicolonsAndWhiteSpace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = text[i] == ';' ? 1 : whiteSpaceAt(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    pieces.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace tavrune::watchdog
