#pragma once
// The route table the service serves, wired to the process-wide state: /ping with the admitted
// digest and the helper boot epoch, /start and /stop with the core slot (run through
// `onV1Threads`), /logs with the log sink, /owner-start and /owner-stop with the core slot and the
// pool for blocking work, and /pipe-probe with `pipeProbe` run on that pool (left unwired when it
// is empty).
//
// The owner routes answer only requests whose connection comes from the process they name
// (`peers`, `unknownPeer`; requester_peer.h).
//
// `bootEpoch` is where /ping and the owner routes take the helper boot epoch from: the process's
// own BootEpoch in the service, a fixed one or one on a fake clock when the table runs on fakes.
//
// Thread safety: as control_routes.h; everything `deps` refers to must outlive the table.

#include <cstdint>
#include <functional>

#include "logging/log_sink.h"
#include "platform/connection_peer.h"
#include "platform/result.h"
#include "service/hub/blocking_task.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/pipe_probe_route.h"
#include "service/hub/requester_peer.h"
#include "service/hub/route_table.h"
#include "service/hub/v1_routes.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"

namespace tavrune::hub {

struct ProductRouteDeps {
  const logging::LogSink& sink;
  V1Routes& v1;
  owner::CoreSlot& slot;
  const owner::CoreServices& services;
  PostBlocking postBlocking;
  PipeProbeRun pipeProbe;
  std::function<std::uint64_t()> bootEpoch;
  // Where a large body is decoded (the runtime's workers: a connection loop must not be held up);
  // empty: on the thread that hands the request to the table.
  std::function<void(std::function<void()>)> onWorkers = {};
  // Where /start and /stop do their work, which may block without a bound (threads that serve
  // nothing else); empty: on the thread that hands the request to the table.
  std::function<void(std::function<void()>)> onV1Threads = {};
  // Who is at the other end of an owner request's connection (requester_peer.h).
  const platform::ConnectionPeers* peers = &platform::systemConnectionPeers();
  UnknownPeer unknownPeer = buildUnknownPeer();
};

[[nodiscard]] Result<RouteTable> buildRouteTable(const ProductRouteDeps& deps);

}  // namespace tavrune::hub
