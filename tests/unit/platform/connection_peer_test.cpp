#include "platform/connection_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/tcp_socket_inode.h"
#include "platform/posix/unique_fd.h"
#include "platform/system.h"

namespace tavrune::platform {
namespace {

using posix::UniqueFd;

constexpr Ipv4Endpoint kService{{127, 0, 0, 1}, 47991};
constexpr Ipv4Endpoint kClient{{127, 0, 0, 1}, 50123};
constexpr Ipv4Endpoint kOtherClient{{127, 0, 0, 1}, 50124};
// The connection as the service sees it.
constexpr TcpConnection kAccepted{kService, kClient};

TEST(ConnectionPeerRowsTest, TheClientSideRowNamesThePeerAndNothingIsGuessed) {
  const TcpOwnerRow clientSide{{kClient, kService}, 700};
  const TcpOwnerRow serviceSide{{kService, kClient}, 4};  // the service's own socket
  const TcpOwnerRow otherClient{{kOtherClient, kService}, 800};
  const TcpOwnerRow elsewhere{{Ipv4Endpoint{{127, 0, 0, 2}, 50123}, kService}, 700};
  struct Case {
    std::string name;
    std::vector<TcpOwnerRow> rows;
    std::optional<std::uint32_t> peer;
  };
  const std::vector<Case> cases = {
      {"the client's row among others", {serviceSide, otherClient, clientSide}, 700},
      {"only the service's own side is listed", {serviceSide, otherClient}, std::nullopt},
      {"no rows", {}, std::nullopt},
      {"listed with owner 0 (Wine)", {{{kClient, kService}, 0}}, std::nullopt},
      {"two rows that agree", {clientSide, clientSide}, 700},
      {"two rows that name different owners",
       {clientSide, {{kClient, kService}, 701}},
       std::nullopt},
      {"a row listed with 0 beside one with an owner",
       {clientSide, {{kClient, kService}, 0}},
       std::nullopt},
      {"same ports, another address", {elsewhere}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerAmongRows(c.rows, kAccepted), c.peer) << c.name;
  }
}

// A reply as the kernel writes it: a header, then the socket it found.
std::vector<std::byte> diagReply(const Ipv4Endpoint& local, const Ipv4Endpoint& remote,
                                 std::uint32_t inode, std::uint16_t type = SOCK_DIAG_BY_FAMILY) {
  inet_diag_msg socket{};
  socket.idiag_family = AF_INET;
  socket.idiag_state = 1;  // established
  std::memcpy(&socket.id.idiag_src[0], local.address.data(), 4);
  std::memcpy(&socket.id.idiag_dst[0], remote.address.data(), 4);
  socket.id.idiag_sport = htons(local.port);
  socket.id.idiag_dport = htons(remote.port);
  socket.idiag_inode = inode;
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(socket));
  header.nlmsg_type = type;
  std::vector<std::byte> reply(NLMSG_SPACE(sizeof(socket)));
  std::memcpy(reply.data(), &header, sizeof(header));
  std::memcpy(reply.data() + NLMSG_HDRLEN, &socket, sizeof(socket));
  return reply;
}

TEST(TcpSocketInodeTest, TakesOnlyTheSocketWithBothEndpointsAskedFor) {
  const Ipv4Endpoint listening{{0, 0, 0, 0}, 0};
  struct Case {
    std::string name;
    std::vector<std::byte> reply;
    std::optional<std::uint64_t> inode;
  };
  std::vector<Case> cases = {
      {"the client's socket", diagReply(kClient, kService, 333), 333},
      {"inode 0: no process holds it", diagReply(kClient, kService, 0), std::nullopt},
      {"a listener on the client's endpoint", diagReply(kClient, listening, 444), std::nullopt},
      {"another remote endpoint", diagReply(kClient, kOtherClient, 333), std::nullopt},
      {"the service's own side", diagReply(kService, kClient, 222), std::nullopt},
      {"an error message", diagReply(kClient, kService, 333, NLMSG_ERROR), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  std::vector<std::byte> torn = diagReply(kClient, kService, 333);
  torn.resize(torn.size() / 2);
  cases.push_back({"a torn reply", torn, std::nullopt});
  std::vector<std::byte> longer = diagReply(kClient, kService, 333);
  longer[0] = static_cast<std::byte>(static_cast<unsigned>(longer[0]) + 64);  // claims more
  cases.push_back({"a length beyond what came", longer, std::nullopt});
  for (const auto& c : cases) {
    EXPECT_EQ(posix::socketInodeOfReply(c.reply, kClient, kService), c.inode) << c.name;
  }
}

Ipv4Endpoint endpointOf(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr.s_addr, 4);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// A loopback listener of this process, and the service's view of a connection it accepted.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fd_.reset();
      return;
    }
    address_ = address;
  }
  [[nodiscard]] bool valid() const { return fd_.valid(); }
  [[nodiscard]] const sockaddr_in& address() const { return address_; }

  // Accepts one connection; the accepted socket and the connection as this side sees it.
  std::optional<TcpConnection> accept(UniqueFd& accepted) const {
    accepted.reset(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) return std::nullopt;
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localLength = sizeof(local);
    socklen_t remoteLength = sizeof(remote);
    if (::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
      return std::nullopt;
    }
    return TcpConnection{endpointOf(local), endpointOf(remote)};
  }

 private:
  UniqueFd fd_;
  sockaddr_in address_{};
};

UniqueFd connectTo(const sockaddr_in& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() &&
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    fd.reset();
  }
  return fd;
}

// A forked child: `body` runs in it (system calls only), then it waits until it is killed.
class ChildProcess {
 public:
  template <typename Body>
  explicit ChildProcess(Body body) : pid_(::fork()) {
    if (pid_ == 0) {
      body();
      for (;;)
        ::pause();
    }
  }
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A loopback connection of this process with itself, as the service's side sees it.
class SystemConnectionPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.valid());
    client_ = connectTo(listener_.address());
    ASSERT_TRUE(client_.valid());
    own_ = listener_.accept(accepted_);
    ASSERT_TRUE(own_.has_value());
  }

  const ConnectionPeers& peers_ = realSystem().connectionPeers;
  const LoopbackListener listener_;
  UniqueFd client_;
  UniqueFd accepted_;
  std::optional<TcpConnection> own_;
};

TEST_F(SystemConnectionPeersTest, NamesTheProcessThatHoldsTheClientSocket) {
  // This process at both ends: the peer is this process.
  EXPECT_EQ(peers_.peerProcess(*own_), static_cast<std::uint32_t>(::getpid()));

  // Another process connects on its own: the peer is that process, not this one.
  const sockaddr_in address = listener_.address();
  const ChildProcess child([address] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  });
  ASSERT_GT(child.pid(), 0);
  UniqueFd acceptedFromChild;
  const auto fromChild = listener_.accept(acceptedFromChild);
  ASSERT_TRUE(fromChild.has_value());
  EXPECT_EQ(peers_.peerProcess(*fromChild), static_cast<std::uint32_t>(child.pid()));
}

TEST_F(SystemConnectionPeersTest, APeerThatCannotBeToldApartIsUnknown) {
  const std::optional<TcpConnection>& connection = own_;

  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto parent = static_cast<std::uint32_t>(::getppid());  // holds none of this test's sockets
  EXPECT_EQ(peers_.isPeer(*connection, self), true);
  EXPECT_EQ(peers_.isPeer(*connection, parent), false);

  // No connection has these endpoints.
  TcpConnection missing = *connection;
  missing.remote.port = static_cast<std::uint16_t>(missing.remote.port + 1);
  EXPECT_EQ(peers_.peerProcess(missing), std::nullopt);
  EXPECT_EQ(peers_.isPeer(missing, self), std::nullopt);

  {
    // The client socket held by two processes (a child inherited it): which one asks is unknown,
    // but each of them holds it.
    const ChildProcess holder([] {});
    ASSERT_GT(holder.pid(), 0);
    // The child holds the descriptor from the fork on; the kernel lists it at once.
    EXPECT_EQ(peers_.peerProcess(*connection), std::nullopt);
    EXPECT_EQ(peers_.isPeer(*connection, self), true);
    EXPECT_EQ(peers_.isPeer(*connection, static_cast<std::uint32_t>(holder.pid())), true);
    EXPECT_EQ(peers_.isPeer(*connection, parent), false);
  }
  // Once the child is gone, this process is again the only holder.
  EXPECT_EQ(peers_.peerProcess(*connection), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace tavrune::platform
