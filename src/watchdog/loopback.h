#pragma once
// `isLoopbackHost(host)`: whether a host text names the loopback interface.
//
// After full Unicode lower-casing: "localhost", "loopback", "::1" and "0:0:0:0:0:0:0:1" are
// loopback, and so is a text that begins with "127." and has exactly four "."-separated parts,
// each an unsigned decimal from 0 to 255 with an optional leading "+" (leading zeros allowed).
// Everything else is not, bracketed forms such as "[::1]" and the empty text included.
//
// Thread safety: pure function.

#include <string_view>

namespace tavrune::watchdog {

[[nodiscard]] bool isLoopbackHost(std::string_view host);

}  // namespace tavrune::watchdog
