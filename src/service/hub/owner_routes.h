#pragma once
// POST /owner-start and POST /owner-stop: the route handlers that run the owner decisions.
//
// Each request's whole decision (owner_start.h, owner_stop.h) runs as one task on the pool for
// blocking work, and the handler answers when it ends, without a time limit of its own. A task
// that ends without a result answers with the task-failure answer of its route
// ("failedSlotOccupied" for owner-start, "failed" for owner-stop, reason
// "helperTaskJoinFailed") and writes its line. The decision is never cancelled: a client that
// goes away loses only the answer.
//
// The helper boot epoch is read when the task runs, and so is the connection's peer
// (requester_peer.h: `peers`, with `unknownPeer` for a peer that cannot be named).
//
// Thread safety: the handlers may be called from any thread, any number at a time; `slot`,
// `services` and what `post` queues on must outlive every task.

#include <cstdint>
#include <functional>

#include "platform/connection_peer.h"

#include "service/hub/blocking_task.h"
#include "service/hub/http_message.h"
#include "service/hub/request_body.h"
#include "service/hub/requester_peer.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"

namespace tavrune::hub {

struct OwnerRouteDeps {
  owner::CoreSlot& slot;
  const owner::CoreServices& services;
  PostBlocking post;
  std::function<std::uint64_t()> helperBootEpoch;
  const platform::ConnectionPeers& peers;
  UnknownPeer unknownPeer;
};

[[nodiscard]] ConnectionParamsHandler<OwnerStartParams> ownerStartHandler(OwnerRouteDeps deps);
[[nodiscard]] ConnectionParamsHandler<OwnerStopParams> ownerStopHandler(OwnerRouteDeps deps);

}  // namespace tavrune::hub
