/*
 * Finds the process owning the client's end of a connection by scanning the whole table, since a
 * later row can still make the answer unknown.
 */
#include "platform/connection_peer.h"

namespace tavrune::platform {

std::optional<std::uint32_t> peerAmongRows(std::span<const TcpOwnerRow> rows,
                                           const TcpConnection& connection) {
  std::optional<std::uint32_t> found;
  for (const TcpOwnerRow& row : rows) {
    // The ends are swapped: for local port 80 and remote port 5000, the wanted row has local port
    // 5000 and remote port 80.
    if (row.connection.local != connection.remote || row.connection.remote != connection.local) {
      continue;
    }
    if (row.ownerPid == 0) return std::nullopt;
    // Repeated rows with the same owner agree: owners 7 and 7 give 7, while 7 and 9 give nothing.
    if (found && *found != row.ownerPid) return std::nullopt;
    found = row.ownerPid;
  }
  return found;
}

}  // namespace tavrune::platform
