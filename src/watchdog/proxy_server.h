#pragma once
// The parser of the ProxyServer registry value.
//
// `parseProxyEndpoint(text)`: one "host:port" address. The text is trimmed of white space; one
// leading scheme is removed ("http://", "https://", "socks5://" or "socks://", tried in this
// order, case-sensitive). "[host]:port" gives the host between the brackets as it stands (possibly
// empty) and requires ":" right after the "]" and the port text, untrimmed, after it. Otherwise
// the text splits at its first ":" into the host (trimmed, not empty) and the port text
// (trimmed). The port text is an optional "+" and one or more decimal digits with a value from 1
// to 65535. Anything else gives nothing.
//
// `parseProxyServer(value)`: the endpoints of the whole value. It is trimmed; empty gives none.
// Without "=", it is one endpoint. With "=", it is a per-protocol list such as
// "http=127.0.0.1:8080;https=127.0.0.1:8080": pieces split at every ';' and white-space
// character, empty pieces skipped; each piece must hold "=" and an endpoint after its first "="
// (the protocol name is not looked at), or the whole result is empty.
//
// Thread safety: pure functions.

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

}  // namespace tavrune::watchdog
