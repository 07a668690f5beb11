/*
 * Decides from the text alone whether a host is loopback, without resolving names. It accepts a
 * few fixed spellings and dotted addresses starting with 127.
 */
#include "watchdog/loopback.h"

#include <string>

#include "platform/text_case.h"

namespace tavrune::watchdog {
namespace {

bool isOctet(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping here keeps value at 2559 or less, so a long digit string cannot overflow it.
    if (value > 255) return false;
  }
  return true;
}

}  // namespace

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
  // Short forms are refused: "127.1" has just two parts.
  return parts == 4;
}

}  // namespace tavrune::watchdog
