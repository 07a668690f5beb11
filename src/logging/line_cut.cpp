#include "logging/line_cut.h"

#include <algorithm>

namespace tavrune::logging {
namespace {

bool isContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

bool isControl(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value < 0x20U || value == 0x7FU;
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

// How many bytes of `line` are kept, given that escaped it takes `escaped` bytes: all of a line
// whose escape fits, else the bytes whose escapes fit whole in `kMaxLineBytes`, moved back to the
// last UTF-8 boundary.
std::size_t keptBytes(std::string_view line, std::size_t escaped) {
  if (escaped <= kMaxLineBytes) return line.size();
  std::size_t kept = 0;
  for (std::size_t size = 0; size + escapedSize(line[kept]) <= kMaxLineBytes; ++kept) {
    size += escapedSize(line[kept]);
  }
  // The byte after the cut continues a sequence: the sequence's lead byte starts the cut instead.
  // Continuation bytes are never escaped, so this never moves into an escape.
  const std::size_t atBound = kept;
  for (std::size_t back = 0; back < 3 && kept > 0 && isContinuationByte(line[kept]); ++back) {
    --kept;
  }
  if (isContinuationByte(line[kept])) return atBound;  // not UTF-8: no boundary to find
  return kept;
}

std::size_t escapedSizeOf(std::string_view text) {
  std::size_t size = 0;
  for (const char byte : text)
    size += escapedSize(byte);
  return size;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto control = std::find_if(text.begin(), text.end(), isControl);
    const auto plain = static_cast<std::size_t>(control - text.begin());
    out.append(text.substr(0, plain));
    if (plain == text.size()) return;
    appendEscapedControl(out, text[plain]);
    text.remove_prefix(plain + 1);
  }
}

void appendCutLine(std::string& out, std::string_view line) {
  const std::size_t escaped = escapedSizeOf(line);
  const std::size_t kept = keptBytes(line, escaped);
  const std::size_t before = out.size();
  appendEscaped(out, line.substr(0, kept));
  if (kept == line.size()) return;
  const std::size_t keptEscaped = out.size() - before;
  out += " ... [";
  out += std::to_string(escaped - keptEscaped);
  out += " bytes cut]";
}

std::string cutLine(std::string_view line) {
  std::string out;
  out.reserve(std::min(line.size(), kMaxCutLineBytes));
  appendCutLine(out, line);
  return out;
}

}  // namespace tavrune::logging
