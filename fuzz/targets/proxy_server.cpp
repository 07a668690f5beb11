// The ProxyServer parsers: parseProxyServer over a whole value and parseProxyEndpoint over one
// address.
//
// Properties: every endpoint found has a port from 1 to 65535; a value without "=" gives exactly
// what parseProxyEndpoint gives for it; an endpoint written back as "host:port" (bracketed when
// the host holds ":") reads back as the same endpoint.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "watchdog/proxy_server.h"

namespace {

bool plainHost(const std::string& host) {
  if (host.empty() || host.find_first_of("[]") != std::string::npos) return false;
  // The parser trims white space and strips a leading scheme; hosts that would be changed by
  // either are not written back.
  const unsigned char first = static_cast<unsigned char>(host.front());
  const unsigned char last = static_cast<unsigned char>(host.back());
  if (first <= 0x20 || last <= 0x20 || first >= 0x80 || last >= 0x80) return false;
  for (const char* scheme : {"http://", "https://", "socks5://", "socks://"}) {
    if (host.rfind(scheme, 0) == 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrune;
  using namespace tavrune::fuzzing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto endpoints = watchdog::parseProxyServer(text);
  for (const auto& endpoint : endpoints)
    fuzzCheck(endpoint.port >= 1, "an endpoint's port is at least 1", endpoint.host);
  if (text.find('=') == std::string_view::npos) {
    const auto one = watchdog::parseProxyEndpoint(text);
    fuzzCheck(endpoints.size() == (one ? 1U : 0U) && (!one || endpoints[0] == *one),
              "a value without '=' is one endpoint");
  }
  if (const auto one = watchdog::parseProxyEndpoint(text); one && plainHost(one->host)) {
    const std::string written = one->host.find(':') != std::string::npos
                                    ? "[" + one->host + "]:" + std::to_string(one->port)
                                    : one->host + ":" + std::to_string(one->port);
    const auto again = watchdog::parseProxyEndpoint(written);
    fuzzCheck(again && *again == *one, "an endpoint written back reads the same", written);
  }
  return 0;
}
