#include "service/hub/requester_peer.h"

#include <chrono>
#include <utility>

#include "build_config.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {
namespace {

// A found holder is opened to be waited on, so that a later request on its connection asks only
// whether it has ended.
constexpr auto kHolderAccess =
    platform::ProcessAccess::QueryLimitedInformation | platform::ProcessAccess::Synchronize;

}  // namespace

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
    if (const auto holder = connection ? connection->heldBy(owner) : std::nullopt) {
      if (!holder->process) return alive();
      // The process opened when it was found: while it has not ended, it is that process.
      const Result<bool> ended = holder->process->wait(std::chrono::milliseconds(0));
      return ended ? !ended.value() : alive();
    }
    const std::optional<bool> isPeer =
        connection ? peers.isPeer(connection->endpoints(), owner.pid) : std::nullopt;
    if (!isPeer) return unknown == UnknownPeer::Accept;
    if (!*isPeer) return false;
    owner::OpenedLiveness opened = owner::openIfAlive(processes, owner, kHolderAccess);
    if (opened.liveness == owner::ProcessLiveness::Gone) return false;
    // The right to wait may be refused where query is not: then it is opened for query alone, as
    // every other check opens it, and remembered without the process.
    if (opened.liveness == owner::ProcessLiveness::Indeterminate && !alive()) return false;
    connection->recordHolder(owner, std::move(opened.process));
    return true;
  };
}

}  // namespace tavrune::hub
