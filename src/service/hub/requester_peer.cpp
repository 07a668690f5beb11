#include "service/hub/requester_peer.h"

#include <utility>

#include "build_config.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {

UnknownPeer buildUnknownPeer() {
  return config::kAcceptUnknownPeer ? UnknownPeer::Accept : UnknownPeer::Refuse;
}

RequesterCheck connectionRequesterCheck(const platform::ConnectionPeers& peers,
                                        platform::ProcessServices& processes,
                                        std::shared_ptr<ClientConnection> connection,
                                        UnknownPeer unknown) {
  return [&peers, &processes, connection = std::move(connection), unknown](owner::OwnerRef owner) {
    const auto alive = [&] {
      return owner::processLiveness(processes, owner) == owner::ProcessLiveness::Alive;
    };
    if (connection && connection->foundHeldBy(owner)) return alive();
    const std::optional<bool> isPeer =
        connection ? peers.isPeer(connection->endpoints(), owner.pid) : std::nullopt;
    if (!isPeer) return unknown == UnknownPeer::Accept;
    if (!*isPeer || !alive()) return false;
    connection->recordHolder(owner);
    return true;
  };
}

}  // namespace tavrune::hub
