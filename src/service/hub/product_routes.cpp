#include "service/hub/product_routes.h"

#include <string>
#include <utility>

#include "pipe_probe/pipe_probe.h"
#include "pipe_probe/process_probe.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/control_routes.h"
#include "service/hub/logs_route.h"
#include "service/hub/ping_route.h"
#include "service/hub/pipe_probe_route.h"
#include "service/owner/admitted_digest.h"

namespace tavrune::hub {

Result<RouteTable> buildRouteTable(const logging::LogSink& sink, V1Routes& v1,
                                   PostBlocking blocking) {
  ControlHandlers handlers;
  handlers.ping = makePingHandler(std::string(owner::admittedDigest()), helperBootEpoch);
  handlers.start = [&v1](StartParams params, Respond respond) { respond(v1.start(params)); };
  handlers.stop = [&v1](Respond respond) { respond(v1.stop()); };
  handlers.logs = makeLogsHandler([&sink] { return sink.snapshot(); });
  if (blocking) {
    handlers.pipeProbe = makePipeProbeHandler(std::move(blocking), [] {
      return pipe_probe::runPipeProbe(pipe_probe::processPipeProbeDeps());
    });
  }
  return controlRouteTable(std::move(handlers));
}

}  // namespace tavrune::hub
