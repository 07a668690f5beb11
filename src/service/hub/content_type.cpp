/*
 * Decides whether a header value names JSON by walking it once from left to right. The small
 * readers share a position that each moves past what it consumed, so every step starts where the
 * last one stopped. Only when the whole value has parsed are type and subtype compared, so a
 * malformed parameter refuses even application/json.
 */
#include "service/hub/content_type.h"

#include "service/hub/ascii.h"

namespace tavrune::hub {
namespace {

constexpr bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool isAllowedChar(char c) {
  return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E);
}

// Reads one token at `pos`, advancing past it; empty when there is none.
std::string_view readToken(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && isTokenChar(text[pos]))
    ++pos;
  return text.substr(start, pos - start);
}

void skipSpacesAndTabs(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
    ++pos;
}

// Reads a quoted string at `pos` (which holds the opening quote), advancing past it.
bool readQuotedString(std::string_view text, std::size_t& pos) {
  // The position must be on the opening quote, which is skipped unchecked.
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      // A backslash takes the next character with it, so \" does not end the string; as the last
      // character it leaves the string unterminated.
      if (pos + 1 >= text.size()) return false;
      pos += 2;
      continue;
    }
    ++pos;
  }
  return false;
}

// Parameters after the subtype: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
bool parametersWellFormed(std::string_view text, std::size_t pos) {
  while (true) {
    skipSpacesAndTabs(text, pos);
    if (pos == text.size()) return true;
    if (text[pos] != ';') return false;
    ++pos;
    skipSpacesAndTabs(text, pos);
    // Empty parameters pass: in "application/json;;" the second semicolon is left for the next
    // round, which then reaches the end.
    if (pos == text.size() || text[pos] == ';') continue;
    if (readToken(text, pos).empty()) return false;
    // No space may stand before the equals sign, so "charset =utf-8" is refused.
    if (pos == text.size() || text[pos] != '=') return false;
    ++pos;
    if (pos < text.size() && text[pos] == '"') {
      if (!readQuotedString(text, pos)) return false;
    } else if (readToken(text, pos).empty()) {
      return false;
    }
  }
}

}  // namespace

bool isJsonContentType(std::string_view value) {
  for (const char c : value) {
    if (!isAllowedChar(c)) return false;
  }
  const std::string_view text = trimSpacesAndTabs(value);
  std::size_t pos = 0;
  const std::string_view type = readToken(text, pos);
  if (type.empty() || pos == text.size() || text[pos] != '/') return false;
  ++pos;
  const std::string_view subtype = readToken(text, pos);
  if (subtype.empty() || !parametersWellFormed(text, pos)) return false;
  // Without a plus sign find returns npos and substr keeps the whole subtype; "problem+json" is
  // cut to "problem".
  const std::string_view base = subtype.substr(0, subtype.find('+'));
  return equalsIgnoringAsciiCase(type, "application") && equalsIgnoringAsciiCase(base, "json");
}

}  // namespace tavrune::hub
