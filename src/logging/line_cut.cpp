#include "logging/line_cut.h"

#include <algorithm>

namespace tavrune::logging {
namespace {

bool isContinuationByte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// How many bytes of `line` are kept: all of a short line, else up to the last UTF-8 boundary at
// or before `kMaxLineBytes`.
std::size_t keptBytes(std::string_view line) {
  if (line.size() <= kMaxLineBytes) return line.size();
  std::size_t kept = kMaxLineBytes;
  // The byte after the cut continues a sequence: the sequence's lead byte starts the cut instead.
  for (std::size_t back = 0; back < 3 && kept > 0 && isContinuationByte(line[kept]); ++back) {
    --kept;
  }
  if (isContinuationByte(line[kept])) return kMaxLineBytes;  // not UTF-8: no boundary to find
  return kept;
}

}  // namespace

void appendCutLine(std::string& out, std::string_view line) {
  const std::size_t kept = keptBytes(line);
  out.append(line.substr(0, kept));
  if (kept == line.size()) return;
  out += " ... [";
  out += std::to_string(line.size() - kept);
  out += " bytes cut]";
}

std::string cutLine(std::string_view line) {
  std::string out;
  out.reserve(std::min(line.size(), kMaxCutLineBytes));
  appendCutLine(out, line);
  return out;
}

}  // namespace tavrune::logging
