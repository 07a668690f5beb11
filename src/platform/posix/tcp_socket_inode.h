#pragma once
// The inode of a TCP socket of this machine, asked of the kernel by its two endpoints through the
// socket diagnostics interface (NETLINK_SOCK_DIAG, one exact lookup, not a dump).
//
// The kernel answers from its connection table at the moment it is asked, as one message; the
// text table in /proc/net/tcp is read in pieces while other connections come and go, and a row
// can be missed or read twice there.
//
// `socketInodeOfReply` is the check of the kernel's reply, kept apart so that it is tested on
// replies built by hand: the one socket described must have exactly the endpoints asked for (an
// exact lookup can answer with a listener on the local endpoint instead) and a nonzero inode.
//
// Thread safety: both may be called from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/connection_peer.h"

namespace tavrune::platform::posix {

// The inode of the socket whose local endpoint is `local` and whose remote endpoint is
// `remote`. Nothing when there is none, when no process holds it (inode 0), or when the kernel
// cannot be asked.
[[nodiscard]] std::optional<std::uint64_t> tcpSocketInode(const Ipv4Endpoint& local,
                                                          const Ipv4Endpoint& remote);

// The inode from the kernel's reply `reply` to the lookup of (`local`, `remote`); nothing for an
// error, a torn or foreign message, other endpoints or inode 0.
[[nodiscard]] std::optional<std::uint64_t> socketInodeOfReply(std::span<const std::byte> reply,
                                                              const Ipv4Endpoint& local,
                                                              const Ipv4Endpoint& remote);

}  // namespace tavrune::platform::posix
