#include "logging/line_cut.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavrune::logging {
namespace {

bool isContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

bool isControl(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value < 0x20U || value == 0x7FU;
}

// Whether one of the eight bytes of `word` is a control byte (a byte below 0x20, or 0x7f): the
// word-at-a-time tests for a byte below n and for a zero byte, exact about whether there is one.
bool holdsControl(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHighBits = 0x8080808080808080U;
  const std::uint64_t below20 = (word - kOnes * 0x20U) & ~word;
  const std::uint64_t del = word ^ (kOnes * 0x7FU);
  const std::uint64_t isDel = (del - kOnes) & ~del;
  return ((below20 | isDel) & kHighBits) != 0;
}

// The index of the first control byte of `text` at or after `from`, or its size when none is;
// eight bytes at a time, since most lines hold none.
std::size_t firstControl(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (holdsControl(word)) break;
  }
  while (i < text.size() && !isControl(text[i]))
    ++i;
  return i;
}

// How many bytes `byte` takes once escaped.
std::size_t escapedSize(char byte) {
  if (!isControl(byte)) return 1;
  return byte == '\t' || byte == '\n' || byte == '\r' ? 2 : 4;
}

void appendEscapedControl(std::string& out, char byte) {
  switch (byte) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      const auto value = static_cast<unsigned char>(byte);
      out += "\\x";
      out += kHex[value >> 4U];
      out += kHex[value & 0x0FU];
    }
  }
}

// `kept` moved back to the last UTF-8 boundary when the byte at it continues a sequence: the
// sequence's lead byte starts the cut instead. Continuation bytes are never escaped, so this never
// moves into an escape.
std::size_t atCharacterBoundary(std::string_view line, std::size_t kept) {
  const std::size_t atBound = kept;
  for (std::size_t back = 0; back < 3 && kept > 0 && isContinuationByte(line[kept]); ++back) {
    --kept;
  }
  if (isContinuationByte(line[kept])) return atBound;  // not UTF-8: no boundary to find
  return kept;
}

// How many bytes of `line` are kept, given that escaped it takes `escaped` bytes: all of a line
// whose escape fits, else the bytes whose escapes fit whole in `kMaxLineBytes`, moved back to the
// last UTF-8 boundary.
std::size_t keptBytes(std::string_view line, std::size_t escaped) {
  if (escaped <= kMaxLineBytes) return line.size();
  std::size_t kept = 0;
  for (std::size_t size = 0; size + escapedSize(line[kept]) <= kMaxLineBytes; ++kept) {
    size += escapedSize(line[kept]);
  }
  return atCharacterBoundary(line, kept);
}

// The size of `line` escaped, counted from its first control byte at `control`.
std::size_t escapedSizeOf(std::string_view line, std::size_t control) {
  std::size_t size = control;
  for (std::size_t i = control; i < line.size(); ++i)
    size += escapedSize(line[i]);
  return size;
}

void appendNote(std::string& out, std::size_t cut) {
  out += " ... [";
  out += std::to_string(cut);
  out += " bytes cut]";
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t control = firstControl(text, start);
    out.append(text.substr(start, control - start));
    if (control == text.size()) return;
    appendEscapedControl(out, text[control]);
    start = control + 1;
  }
}

void appendCutLine(std::string& out, std::string_view line) {
  const std::size_t control = firstControl(line, 0);
  if (control == line.size()) {
    // Nothing to escape: the cut works on the line as it is.
    if (line.size() <= kMaxLineBytes) {
      out.append(line);
      return;
    }
    const std::size_t kept = atCharacterBoundary(line, kMaxLineBytes);
    out.append(line.substr(0, kept));
    appendNote(out, line.size() - kept);
    return;
  }
  const std::size_t escaped = escapedSizeOf(line, control);
  const std::size_t kept = keptBytes(line, escaped);
  const std::size_t before = out.size();
  appendEscaped(out, line.substr(0, kept));
  if (kept == line.size()) return;
  appendNote(out, escaped - (out.size() - before));
}

std::string cutLine(std::string_view line) {
  std::string out;
  out.reserve(std::min(line.size(), kMaxCutLineBytes));
  appendCutLine(out, line);
  return out;
}

}  // namespace tavrune::logging
