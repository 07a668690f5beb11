#pragma once
// The proxy's address: the endpoints the ProxyServer registry value names, and whether a host
// stays on this machine.
//
// `parseProxyEndpoint(text)` reads one "host:port" address, or gives nothing. The text is trimmed
// of white space and loses one leading scheme ("http://", "https://", "socks5://" or "socks://",
// tried in this order, case-sensitive). "[host]:port" takes the host between the brackets as it
// stands (possibly empty), with ":" right after the "]" and the port text, untrimmed, after it;
// otherwise the text splits at its first ":" into the host (trimmed, not empty) and the port text
// (trimmed). The port is an optional "+" and decimal digits with a value from 1 to 65535.
//
// `parseProxyServer(value)` reads the whole value, trimmed; empty gives no endpoint. Without "=" it
// is one endpoint; with "=" a per-protocol list such as "http=127.0.0.1:8080;https=127.0.0.1:8080",
// split at every ';' and white-space character with empty pieces skipped. Each piece must hold "="
// and an endpoint after its first "=" (the protocol name is not looked at), or the whole result is
// empty.
//
// `isLoopbackHost(host)` tells whether a host text (an endpoint's, or the marker file's) names the
// loopback interface. After full Unicode lower-casing: "localhost", "loopback", "::1" and
// "0:0:0:0:0:0:0:1" are loopback, and so is a text that begins with "127." and has exactly four
// "."-separated parts, each an unsigned decimal from 0 to 255 with an optional leading "+" (leading
// zeros allowed). Everything else is not, bracketed forms such as "[::1]" and the empty text
// included.
//
// White space is the Unicode White_Space property (U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8; bytes that are not
// well-formed UTF-8 are never white space.
//
// Thread safety: pure functions. Misuse: none; any bytes are a valid input.
//
//   parseProxyServer(" http=127.0.0.1:8080; https=[::1]:8443 ");
//   // {{"127.0.0.1", 8080}, {"::1", 8443}}
//   isLoopbackHost("127.000.0.1");  // true

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrune::watchdog {

struct ProxyEndpoint {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

[[nodiscard]] std::optional<ProxyEndpoint> parseProxyEndpoint(std::string_view text);
[[nodiscard]] std::vector<ProxyEndpoint> parseProxyServer(std::string_view value);

[[nodiscard]] bool isLoopbackHost(std::string_view host);

}  // namespace tavrune::watchdog
