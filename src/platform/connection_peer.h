#pragma once
// Who is at the other end of a loopback TCP connection the service accepted: the id of the
// process that holds the connection's other socket.
//
// `ConnectionPeers::peerProcess` takes the connection as the service's side sees it (its local
// endpoint is the service's, its remote endpoint the client's) and looks for the client's side of
// it among the machine's TCP connections: a connection whose local endpoint is the service's
// remote one and whose remote endpoint is the service's local one.
// - Windows: the rows of GetExtendedTcpTable (AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS), which
//   carry the owning process id. Wine reports owner id 0 for every row: there the peer is unknown.
// - Linux: the inode of that socket, asked of the kernel by its endpoints (socket diagnostics),
//   then the process whose /proc/{pid}/fd holds that socket.
// The peer is unknown (nothing) when no such connection is found, when the owner it is listed
// with is 0, when more than one process is found for it, or when the system cannot be asked: it
// is never guessed. The answer is a process id only, valid when it was read: the caller proves
// identity by the process's start time.
//
// `peerAmongRows` is the choice both platforms make from the rows they read, kept apart so that
// it is tested on rows built by hand.
//
// Thread safety: `peerProcess` and `isPeer` may be called from any number of threads at once.
//
// Misuse: taking the id for the process itself (ids are reused: open it and compare its start
// time); guessing a peer when the answer is nothing (refuse instead).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tavrune::platform {

struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};  // in network order: 127.0.0.1 is {127, 0, 0, 1}
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

// A TCP connection as one of its two sides sees it.
struct TcpConnection {
  Ipv4Endpoint local;
  Ipv4Endpoint remote;
  bool operator==(const TcpConnection&) const = default;
};

// One connection of the machine's table with the process it is listed with (0: none given).
struct TcpOwnerRow {
  TcpConnection connection;
  std::uint32_t ownerPid = 0;
};

// The process listed for the other side of `connection` (seen from the service's side): the
// owner of every row whose local endpoint is `connection.remote` and whose remote endpoint is
// `connection.local`. Nothing when there is no such row, when one is listed with owner 0, or
// when two of them name different owners.
[[nodiscard]] std::optional<std::uint32_t> peerAmongRows(std::span<const TcpOwnerRow> rows,
                                                         const TcpConnection& connection);

class ConnectionPeers {
 public:
  virtual ~ConnectionPeers() = default;
  // The id of the process at the other end of `connection`, or nothing when it is unknown.
  [[nodiscard]] virtual std::optional<std::uint32_t> peerProcess(
      const TcpConnection& connection) const = 0;
  // Whether process `pid` is at the other end of `connection`: true when it holds the client's
  // socket, false when it does not, nothing when that cannot be told. By default the answer of
  // `peerProcess`; Linux reads only `pid`'s own descriptors (one process instead of every one),
  // so there a socket that `pid` holds is its own even when another process holds it too (a
  // child that inherited it, or a process it was handed to: the holder's own doing).
  [[nodiscard]] virtual std::optional<bool> isPeer(const TcpConnection& connection,
                                                   std::uint32_t pid) const {
    const std::optional<std::uint32_t> peer = peerProcess(connection);
    if (!peer) return std::nullopt;
    return *peer == pid;
  }
};

}  // namespace tavrune::platform
