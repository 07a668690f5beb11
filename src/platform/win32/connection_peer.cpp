#include "platform/connection_peer.h"

#include "platform/no_destructor.h"
#include "platform/real_services.h"
#include "platform/win32/tcp_owner_table.h"

namespace tavrune::platform {
namespace {

class TcpTableConnectionPeers final : public ConnectionPeers {
 public:
  std::optional<std::uint32_t> peerProcess(const TcpConnection& connection) const override {
    const auto rows = win32::readTcpOwnerRows();
    if (!rows) return std::nullopt;
    return peerAmongRows(rows.value(), connection);
  }
};

}  // namespace

const ConnectionPeers& systemConnectionPeers() {
  static const NoDestructor<TcpTableConnectionPeers> peers;
  return *peers;
}

}  // namespace tavrune::platform
