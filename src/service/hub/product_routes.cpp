#include "service/hub/product_routes.h"

#include <string>
#include <utility>

#include "pipe_probe/pipe_probe.h"
#include "pipe_probe/process_probe.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/control_routes.h"
#include "service/hub/logs_route.h"
#include "service/hub/owner_routes.h"
#include "service/hub/ping_route.h"
#include "service/owner/admitted_digest.h"

namespace tavrune::hub {

Result<RouteTable> buildRouteTable(const ProductRouteDeps& deps) {
  ControlHandlers handlers;
  handlers.ping = makePingHandler(std::string(owner::admittedDigest()), helperBootEpoch);
  handlers.start = [&v1 = deps.v1](StartParams params, Respond respond) {
    respond(v1.start(params));
  };
  handlers.stop = [&v1 = deps.v1](Respond respond) { respond(v1.stop()); };
  handlers.logs = makeLogsHandler([&sink = deps.sink] { return sink.snapshot(); });
  const OwnerRouteDeps owners{deps.slot, deps.services, deps.postBlocking, helperBootEpoch};
  handlers.ownerStart = ownerStartHandler(owners);
  handlers.ownerStop = ownerStopHandler(owners);
  if (deps.pipeProbe) handlers.pipeProbe = makePipeProbeHandler(deps.postBlocking, deps.pipeProbe);
  return controlRouteTable(std::move(handlers));
}

}  // namespace tavrune::hub
