#pragma once
// The small HTTP/1.1 client and socket probes the measuring tools share.
//
// `KeepAliveClient` holds one persistent connection to 127.0.0.1:{port} and sends one request at
// a time on it, the way the GUI client talks to the service; an answer is read up to its
// Content-Length. `answersGet` opens a fresh connection, sends one GET and reports whether a 200
// answer came back (start-up probes). `acceptsConnection` tries one connect and closes it with an
// immediate reset, so that neither side keeps the port in TIME_WAIT (the core that listens there
// is started again on the same port).
//
// Thread safety: a client is used by one thread at a time; the free functions from any thread.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace tavrune::bench {

using Clock = std::chrono::steady_clock;

inline double millisSince(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Answer {
  int status = 0;
  std::string head;  // status line and headers, without the empty line
  std::string body;

  // The value of header `name` (given in lower case, matched without regard to case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t start = at + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i) {
          same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        }
        if (same) {
          const std::size_t value = line.find_first_not_of(' ', colon + 1);
          return value == std::string::npos ? std::string() : line.substr(value);
        }
      }
      at = end;
    }
    return std::nullopt;
  }
};

class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : port_(port), socket_(io_) {}

  [[nodiscard]] bool connect() {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
    if (!ec) socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    return !ec;
  }

  // One request on the open connection; nothing when the connection failed.
  std::optional<Answer> exchange(std::string_view method, std::string_view path,
                                 const std::optional<std::string>& jsonBody = std::nullopt) {
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (jsonBody) {
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody->size()) +
          "\r\n\r\n" + *jsonBody;
    } else {
      request += "\r\n";
    }
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(request), ec);
    if (ec) return std::nullopt;
    const std::size_t headEnd =
        boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
    if (ec || buffer_.size() < 12) return std::nullopt;
    Answer answer;
    answer.head = buffer_.substr(0, headEnd - 4);
    answer.status = std::atoi(answer.head.c_str() + 9);
    buffer_.erase(0, headEnd);
    const auto length = answer.header("content-length");
    const std::size_t bodyBytes = length ? std::strtoul(length->c_str(), nullptr, 10) : 0;
    if (buffer_.size() < bodyBytes) {
      boost::asio::read(socket_, boost::asio::dynamic_buffer(buffer_),
                        boost::asio::transfer_exactly(bodyBytes - buffer_.size()), ec);
      if (ec) return std::nullopt;
    }
    answer.body = buffer_.substr(0, bodyBytes);
    buffer_.erase(0, bodyBytes);
    return answer;
  }

 private:
  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

inline bool acceptsConnection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return connected;
}

inline bool answersGet(std::uint16_t port, std::string_view path) {
  KeepAliveClient client(port);
  if (!client.connect()) return false;
  const auto answer = client.exchange("GET", path);
  return answer && answer->status == 200;
}

// Spins on `ready` until it holds; the time it first held, or nothing once `limit` has passed.
template <typename Ready>
std::optional<Clock::time_point> spinUntil(Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready()) return Clock::now();
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace tavrune::bench
