/*
 * Turns the text of a proxy setting into host and port pairs. parseProxyServer takes an "=" as the
 * sign of a list and hands each address to parseProxyEndpoint, which removes a scheme, splits host
 * from port and leaves the number to parsePort. The pieces are views into the caller's text until
 * a ProxyEndpoint copies its host. One bad piece discards the whole list, so a partly understood
 * setting yields no endpoints.
 */
#include "watchdog/proxy_server.h"

#include <array>

#include "watchdog/unicode_space.h"

namespace tavrune::watchdog {
namespace {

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

}  // namespace tavrune::watchdog
