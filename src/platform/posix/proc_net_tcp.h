#pragma once
// Reading the kernel's table of IPv4 TCP sockets (/proc/net/tcp) for the connection peer lookup.
//
// Each line after the heading is
//   sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
// with an address written as AAAAAAAA:PPPP: the IPv4 address as the 32-bit value in memory order
// (so 127.0.0.1 reads 0100007F on a little-endian machine) and the port as a number, both in
// hexadecimal.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/connection_peer.h"

namespace tavrune::platform::posix {

// The inode of the one socket whose local endpoint is `local` and whose remote endpoint is
// `remote`. Nothing when no line has them, when two lines do, or when its inode is 0 (a socket
// no process holds any more). Lines that cannot be read are skipped.
[[nodiscard]] std::optional<std::uint64_t> socketInodeOf(std::string_view procNetTcp,
                                                         const Ipv4Endpoint& local,
                                                         const Ipv4Endpoint& remote);

}  // namespace tavrune::platform::posix
