#pragma once
// A connection peer lookup over a table the test fills: each connection with the process id the
// test says holds its other end; any other connection has an unknown peer. Counts the lookups.
//
// Thread safety: `peerProcess` may run on any thread while nothing is added.

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/connection_peer.h"

namespace tavrune::testing {

class FakeConnectionPeers final : public platform::ConnectionPeers {
 public:
  void add(const platform::TcpConnection& connection, std::uint32_t pid) {
    peers_.emplace_back(connection, pid);
  }

  std::optional<std::uint32_t> peerProcess(
      const platform::TcpConnection& connection) const override {
    lookups_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& [known, pid] : peers_) {
      if (known == connection) return pid;
    }
    return std::nullopt;
  }

  [[nodiscard]] int lookups() const { return lookups_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::pair<platform::TcpConnection, std::uint32_t>> peers_;
  mutable std::atomic<int> lookups_{0};
};

// A loopback connection to the service's port from the client port `clientPort`.
inline platform::TcpConnection loopbackConnection(std::uint16_t servicePort,
                                                  std::uint16_t clientPort) {
  return {{{127, 0, 0, 1}, servicePort}, {{127, 0, 0, 1}, clientPort}};
}

}  // namespace tavrune::testing
