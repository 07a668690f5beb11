#include "platform/text_case.h"

#include "platform/utf8.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace tavrune::platform {
namespace {

constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// One decoded piece of the input: a code point, or a byte that is not part of well-formed UTF-8.
struct Piece {
  // Holds the raw byte value when wellFormed is false.
  char32_t codePoint = 0;
  bool wellFormed = true;
};

// Going through unsigned char keeps bytes from 0x80 up from being sign-extended when they are
// widened to char32_t.
unsigned char byteAt(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

std::vector<Piece> decode(std::string_view text) {
  std::vector<Piece> pieces;
  pieces.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    if (const auto cp = decodeUtf8At(text, i, length)) {
      pieces.push_back({*cp, true});
      i += length;
    } else {
      pieces.push_back({byteAt(text, i), false});
      // Skips one byte only, so a valid sequence that starts right after a bad byte is still
      // decoded.
      ++i;
    }
  }
  return pieces;
}

bool isCaseIgnorable(char32_t c) {
  switch (c) {
    case 0x0027:  // apostrophe
    case 0x002E:  // full stop
    case 0x003A:  // colon
    case 0x005E:
    case 0x0060:
    case 0x00A8:
    case 0x00AD:  // soft hyphen
    case 0x00AF:
    case 0x00B4:
    case 0x00B7:  // middle dot
    case 0x00B8:
    case 0x0387:  // Greek ano teleia
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F);
}

// A letter counts as cased when either simple mapping changes it; a malformed byte never does.
bool isCased(const Piece& p) {
  return p.wellFormed && (simpleLowercase(p.codePoint) != p.codePoint ||
                          simpleUppercase(p.codePoint) != p.codePoint);
}

// Whether, looking from `from` in steps of `step` past case-ignorable pieces, the first other
// piece is a cased letter.
bool casedPastIgnorables(const std::vector<Piece>& pieces, std::ptrdiff_t from,
                         std::ptrdiff_t step) {
  // Signed arithmetic lets a backward walk reach -1 and stop, also when the sigma is the first
  // piece.
  const auto size = static_cast<std::ptrdiff_t>(pieces.size());
  for (std::ptrdiff_t i = from; i >= 0 && i < size; i += step) {
    const Piece& p = pieces[static_cast<std::size_t>(i)];
    // The ignorable test precedes the cased test, so a combining mark is passed over whatever its
    // mappings. A malformed byte is not passed over and ends the search as uncased.
    if (p.wellFormed && isCaseIgnorable(p.codePoint)) continue;
    return isCased(p);
  }
  return false;
}

// True when a cased letter comes before and none follows: the last sigma of "ΟΔΟΣ" becomes final,
// while a sigma standing alone does not.
bool endsWord(const std::vector<Piece>& pieces, std::size_t at) {
  const auto i = static_cast<std::ptrdiff_t>(at);
  return casedPastIgnorables(pieces, i - 1, -1) && !casedPastIgnorables(pieces, i + 1, 1);
}

}  // namespace

std::string lowercaseUnicode(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  bool ascii = true;
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (const char c : utf8)
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  const std::vector<Piece> pieces = decode(utf8);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (!p.wellFormed) {
      out += static_cast<char>(p.codePoint);
    } else if (p.codePoint == kCapitalIWithDot) {
      // One code point becomes two, so the two bytes of U+0130 grow to three and the output can
      // outgrow the reserved size.
      appendUtf8(out, U'i');
      appendUtf8(out, kCombiningDotAbove);
    } else if (p.codePoint == kCapitalSigma) {
      // The context is read from the decoded input, not from the output written so far.
      appendUtf8(out, endsWord(pieces, i) ? kFinalSigma : kSmallSigma);
    } else {
      appendUtf8(out, simpleLowercase(p.codePoint));
    }
  }
  return out;
}

}  // namespace tavrune::platform
