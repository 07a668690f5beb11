// The TCP port test against real sockets of this machine.
#include "watchdog/port_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "watchdog_test_support.h"

namespace tavrune::watchdog {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class PortProbeTest : public ::testing::Test {
 protected:
  bool answers(const std::string& host, std::uint16_t port) {
    return testsupport::runToEnd(io_, test_.portAnswers(host, port));
  }
  // A port that was free a moment ago: bound, then closed again.
  std::uint16_t closedPort() {
    tcp::acceptor probe(io_, {asio::ip::address_v4::loopback(), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    return port;
  }
  // Listens on `address`, port 0; nothing when the address cannot be bound here.
  std::optional<std::uint16_t> listen(tcp::acceptor& acceptor, const asio::ip::address& address) {
    boost::system::error_code ec;
    acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) acceptor.bind({address, 0}, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor.local_endpoint().port();
  }

  asio::io_context io_{1};
  TcpPortProbe test_{std::chrono::milliseconds(100)};
};

TEST_F(PortProbeTest, AListeningPortAnswersAndAClosedOneDoesNot) {
  tcp::acceptor acceptor(io_);
  const auto port = listen(acceptor, asio::ip::address_v4::loopback());
  ASSERT_TRUE(port);
  EXPECT_TRUE(answers("127.0.0.1", *port));
  // "localhost" goes through name resolution; one of its addresses is 127.0.0.1.
  EXPECT_TRUE(answers("localhost", *port));
  acceptor.close();
  EXPECT_FALSE(answers("127.0.0.1", *port));
  EXPECT_FALSE(answers("127.0.0.1", closedPort()));
}

TEST_F(PortProbeTest, AnIpv6LiteralIsUsedAsItStands) {
  tcp::acceptor acceptor(io_);
  const auto port = listen(acceptor, asio::ip::address_v6::loopback());
  if (!port) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_TRUE(answers("::1", *port));
  EXPECT_TRUE(answers("0:0:0:0:0:0:0:1", *port));
  acceptor.close();
  EXPECT_FALSE(answers("::1", *port));
}

TEST_F(PortProbeTest, NamesThatDoNotResolveDoNotAnswer) {
  EXPECT_FALSE(answers("no-such-host.invalid", 80));
  EXPECT_FALSE(answers("", 80));
}

TEST_F(PortProbeTest, NothingIsSentOnTheConnection) {
  tcp::acceptor acceptor(io_);
  const auto port = listen(acceptor, asio::ip::address_v4::loopback());
  ASSERT_TRUE(port);
  EXPECT_TRUE(answers("127.0.0.1", *port));
  tcp::socket accepted(io_);
  acceptor.accept(accepted);
  std::array<char, 16> buffer{};
  boost::system::error_code ec;
  const std::size_t read = accepted.read_some(asio::buffer(buffer), ec);
  EXPECT_EQ(read, 0U);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace tavrune::watchdog
