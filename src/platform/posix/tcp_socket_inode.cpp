/*
 * Finds a TCP socket's inode with one request and one reply over a netlink socket. tcpSocketInode
 * sends what lookupRequest builds, accepts a datagram only from the kernel, and passes the
 * received bytes to socketInodeOfReply, which compares them with the same two endpoints. A failed
 * send, receive or check gives an empty optional, so a caller cannot tell an absent socket from a
 * failed query.
 */
#include "platform/posix/tcp_socket_inode.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

namespace tavrune::platform::posix {
namespace {

// Copies the address bytes in the order they are stored, with no byte swap; requests and reply
// checks both use this form.
std::uint32_t networkAddress(const Ipv4Endpoint& endpoint) {
  std::uint32_t address = 0;
  std::memcpy(&address, endpoint.address.data(), sizeof(address));
  return address;
}

// Both address and port are taken as the kernel reports them, in network order. Port 80 therefore
// compares as 0x5000 on a little-endian machine.
bool sameEndpoint(const Ipv4Endpoint& endpoint, std::uint32_t address, std::uint16_t port) {
  return networkAddress(endpoint) == address && htons(endpoint.port) == port;
}

// Sent as one block, so the request must follow the header without a gap.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest lookupRequest(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The kernel looks up the socket that would receive a packet from dst to src: src is its
  // local endpoint.
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  message.request.id.idiag_src[0] = networkAddress(local);
  message.request.id.idiag_dst[0] = networkAddress(remote);
  // Marks the cookie as unknown; zeros would be compared with the socket's real cookie.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

}  // namespace

std::optional<std::uint64_t> socketInodeOfReply(std::span<const std::byte> reply,
                                                const Ipv4Endpoint& local,
                                                const Ipv4Endpoint& remote) {
  nlmsghdr header{};
  if (reply.size() < sizeof(header)) return std::nullopt;
  std::memcpy(&header, reply.data(), sizeof(header));
  // The stated length must fit in the received bytes and cover a whole inet_diag_msg, which keeps
  // the copy below inside the reply. An error message from the kernel fails on its type.
  if (header.nlmsg_len > reply.size() || header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg socket{};
  // Copied out because a span of bytes promises no alignment for the struct.
  std::memcpy(&socket, reply.data() + NLMSG_HDRLEN, sizeof(socket));
  if (socket.idiag_family != AF_INET ||
      !sameEndpoint(local, socket.id.idiag_src[0], socket.id.idiag_sport) ||
      !sameEndpoint(remote, socket.id.idiag_dst[0], socket.id.idiag_dport) ||
      socket.idiag_inode == 0) {
    return std::nullopt;
  }
  return socket.idiag_inode;
}

std::optional<std::uint64_t> tcpSocketInode(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return std::nullopt;
  // The kernel answers at once; a bound keeps a lookup from ever waiting on it.
  const timeval patience{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const DiagRequest request = lookupRequest(local, remote);
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd.get(), &request, sizeof(request), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(request))) return std::nullopt;
  // A datagram larger than this is cut short, and its stated length then exceeds the received
  // size, so it is rejected.
  alignas(nlmsghdr) std::array<std::byte, 8192> reply{};
  sockaddr_nl sender{};
  socklen_t senderSize = sizeof(sender);
  ssize_t got = 0;
  do {
    // recvfrom overwrites the size, so it is set again before each attempt.
    senderSize = sizeof(sender);
    got = ::recvfrom(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                     &senderSize);
  } while (got < 0 && errno == EINTR);
  // Only the kernel's own answer counts: another process may send to this socket too.
  if (got <= 0 || senderSize != sizeof(sender) || sender.nl_pid != 0) return std::nullopt;
  // Only the bytes received are passed on, so the zero-filled rest of the buffer cannot count as
  // part of the message.
  return socketInodeOfReply(std::span(reply).first(static_cast<std::size_t>(got)), local, remote);
}

}  // namespace tavrune::platform::posix
