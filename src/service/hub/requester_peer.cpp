#include "service/hub/requester_peer.h"

#include "build_config.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {

UnknownPeer buildUnknownPeer() {
  return config::kAcceptUnknownPeer ? UnknownPeer::Accept : UnknownPeer::Refuse;
}

RequesterCheck connectionRequesterCheck(const platform::ConnectionPeers& peers,
                                        platform::ProcessServices& processes,
                                        std::optional<platform::TcpConnection> connection,
                                        UnknownPeer unknown) {
  return [&peers, &processes, connection, unknown](owner::OwnerRef owner) {
    const std::optional<bool> isPeer =
        connection ? peers.isPeer(*connection, owner.pid) : std::nullopt;
    if (!isPeer) return unknown == UnknownPeer::Accept;
    return *isPeer && owner::processLiveness(processes, owner) == owner::ProcessLiveness::Alive;
  };
}

}  // namespace tavrune::hub
