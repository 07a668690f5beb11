#include "watchdog/proxy_server.h"

#include <array>
#include <cstddef>
#include <string>

#include "platform/text_case.h"
#include "platform/utf8.h"

namespace tavrune::watchdog {
namespace {

// White space is the Unicode White_Space property; bytes that are not well-formed UTF-8 never are.
bool isUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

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

// `text` without white space at either end.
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

// The pieces of `text` between the separators: every ';' and every white-space character. Empty
// pieces are kept.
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

// No entry is a prefix of another, so at most one can match and the order does not affect the
// result.
constexpr std::array<std::string_view, 4> kSchemes{"http://", "https://", "socks5://", "socks://"};

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Testing after each digit keeps the value at 655,359 or less, so a long run of digits cannot
    // overflow. Leading zeros pass: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isOctet(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return true;
}

}  // namespace

std::optional<ProxyEndpoint> parseProxyEndpoint(std::string_view text) {
  text = trimWhiteSpace(text);
  for (const std::string_view scheme : kSchemes) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  std::string_view host;
  std::string_view portText;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:8080" the "]" is at 4, so the host is the 3 characters from 1 and the port text
    // starts at 6.
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    portText = text.substr(close + 2);
  } else {
    // An IPv6 address without brackets fails: "::1:8080" splits at 0 and leaves an empty host.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = trimWhiteSpace(text.substr(0, colon));
    if (host.empty()) return std::nullopt;
    portText = trimWhiteSpace(text.substr(colon + 1));
  }
  const auto port = parsePort(portText);
  if (!port) return std::nullopt;
  return ProxyEndpoint{std::string(host), *port};
}

std::vector<ProxyEndpoint> parseProxyServer(std::string_view value) {
  value = trimWhiteSpace(value);
  if (value.empty()) return {};
  if (value.find('=') == std::string_view::npos) {
    auto endpoint = parseProxyEndpoint(value);
    if (!endpoint) return {};
    return {std::move(*endpoint)};
  }
  std::vector<ProxyEndpoint> endpoints;
  for (std::string_view piece : splitAtSemicolonsAndWhiteSpace(value)) {
    piece = trimWhiteSpace(piece);
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return {};
    auto endpoint = parseProxyEndpoint(piece.substr(equals + 1));
    if (!endpoint) return {};
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

bool isLoopbackHost(std::string_view host) {
  const std::string lower = platform::lowercaseUnicode(host);
  if (lower == "localhost" || lower == "loopback" || lower == "::1" || lower == "0:0:0:0:0:0:0:1") {
    return true;
  }
  std::string_view rest = lower;
  if (!rest.starts_with("127.")) return false;
  int parts = 0;
  for (;;) {
    const auto dot = rest.find('.');
    if (!isOctet(rest.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace tavrune::watchdog
