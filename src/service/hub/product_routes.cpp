/*
 * Wires handlers to the shared state in deps and hands them to the route table. Start and stop run
 * through one executor, while the owner routes and the probe are given the blocking pool.
 */
#include "service/hub/product_routes.h"

#include <string>
#include <utility>

#include "service/hub/control_routes.h"
#include "service/hub/logs_route.h"
#include "service/hub/owner_routes.h"
#include "service/hub/ping_route.h"
#include "service/owner/admitted_digest.h"

namespace tavrune::hub {

Result<RouteTable> buildRouteTable(const ProductRouteDeps& deps) {
  ControlHandlers handlers;
  handlers.ping = makePingHandler(std::string(owner::admittedDigest()), deps.bootEpoch);
  // Without an executor the work runs inline, and the request is answered before the handler
  // returns.
  const auto onV1Threads =
      deps.onV1Threads ? deps.onV1Threads : [](std::function<void()> work) { work(); };
  // Params and respond move into the work, which may run after this handler has returned; v1 is
  // only referenced.
  handlers.start = [&v1 = deps.v1, onV1Threads](StartParams params, Respond respond) {
    onV1Threads([&v1, params = std::move(params), respond = std::move(respond)] {
      respond(v1.start(params));
    });
  };
  handlers.stop = [&v1 = deps.v1, onV1Threads](Respond respond) {
    onV1Threads([&v1, respond = std::move(respond)] { respond(v1.stop()); });
  };
  handlers.logs = makeLogsHandler(
      [&sink = deps.sink](std::string_view separator) { return sink.joined(separator); });
  // The peers pointer is dereferenced here, so it must not be null.
  const OwnerRouteDeps owners{deps.slot,      deps.services, deps.postBlocking,
                              deps.bootEpoch, *deps.peers,   deps.unknownPeer};
  handlers.ownerStart = ownerStartHandler(owners);
  handlers.ownerStop = ownerStopHandler(owners);
  if (deps.pipeProbe) handlers.pipeProbe = makePipeProbeHandler(deps.postBlocking, deps.pipeProbe);
  return controlRouteTable(std::move(handlers));
}

}  // namespace tavrune::hub
