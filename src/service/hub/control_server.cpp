#include "service/hub/control_server.h"

#include <string>

#include "build_config.h"
#include "logging/log_sink.h"
#include "platform/listener_policy.h"
#include "service/hub/http_server.h"

namespace tavrune::hub {

Status runControlServer(const ControlServerDeps& deps, service::ServiceRuntime& runtime,
                        service::ShutdownReceiver shutdown,
                        const std::function<Status()>& reportRunning) {
  deps.sink.write("[helper] startup marker ZQ_HELPER_PORT=" + std::string(config::kPortText));
  if (deps.startStartupPipeProbe) deps.startStartupPipeProbe(runtime);
  if (deps.startWatchdog) deps.startWatchdog(runtime);

  HttpServerOptions options;
  options.port = deps.port;
  options.reuseLingeringPort = platform::listenerReusesLingeringPort();
  options.connectionExecutor = [&runtime] { return runtime.connectionExecutor(); };
  auto server = HttpServer::bind(runtime.io(), options, deps.handleRequest);
  if (!server) {
    return server.error()
        .wrap("error creating server listener")
        .wrap("bind 127.0.0.1:" + std::to_string(deps.port) + " failed");
  }
  if (Status running = reportRunning(); !running) return running;  // discarded unserved

  server.value()->start();
  HttpServer& bound = *server.value();
  shutdown.onFired([&bound] { bound.shutdown(); });
  bound.waitDrained();
  return {};
}

}  // namespace tavrune::hub
