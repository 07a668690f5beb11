#pragma once
// The port probe: does anything accept TCP connections at the observed loopback host and port?
//
// `TcpPortProbe::portAnswers(host, port)` forms "[{host}]:{port}" when the host contains ':' and
// "{host}:{port}" otherwise. An IPv4 or IPv6 literal is used as it stands; any other host goes
// through the system's name resolution (on Asio's resolver thread). The resolved addresses are
// tried in the order given: a non-blocking connect each, until one is established (it is closed
// at once, nothing is sent). One limit (100 ms in the service) covers resolution and every
// connect together; when it passes first, or no address was found, or every connect failed, the
// answer is false. A resolution still running when the limit passes is left to finish on its own.
//
// The awaiting coroutine must run on a strand or a single-threaded context: the resolver's
// completion and the coroutine meet in one shared record.
//
// Thread safety: a PortProbe may be used by one coroutine at a time per strand.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tavrune::watchdog {

class PortProbe {
 public:
  virtual ~PortProbe() = default;
  [[nodiscard]] virtual boost::asio::awaitable<bool> portAnswers(std::string host,
                                                                 std::uint16_t port) = 0;
};

class TcpPortProbe final : public PortProbe {
 public:
  explicit TcpPortProbe(std::chrono::milliseconds limit) : limit_(limit) {}
  boost::asio::awaitable<bool> portAnswers(std::string host, std::uint16_t port) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace tavrune::watchdog
