#include "service/hub/control_server.h"

#include <string>

#include "build_config.h"
#include "logging/log_sink.h"
#include "platform/listener_policy.h"
#include "service/hub/http_server.h"

namespace tavrune::hub {

Status runControlServer(const ControlServerDeps& deps, service::ServiceRuntime& runtime,
                        service::ShutdownReceiver shutdown,
                        const std::function<Status()>& reportRunning,
                        const std::function<void()>& reportStopping) {
  deps.sink.write("[helper] startup marker ZQ_HELPER_PORT=" + std::string(config::kPortText));
  if (deps.startStartupPipeProbe) deps.startStartupPipeProbe(runtime);
  if (deps.startWatchdog) deps.startWatchdog(runtime);

  HttpServerOptions options;
  options.port = deps.port;
  options.reuseLingeringPort = platform::listenerReusesLingeringPort();
  options.connectionExecutor = [&runtime] { return runtime.connectionExecutor(); };
  options.drainStallLimit = deps.drainStallLimit;
  options.drainDeadline = deps.drainDeadline;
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
  const std::size_t abandoned = bound.waitDrained(reportStopping);
  if (abandoned != 0 && deps.serviceLog) {
    deps.serviceLog(abandonedRequestsLine(abandoned, deps.drainDeadline));
  }
  return {};
}

std::string abandonedRequestsLine(std::size_t abandoned, std::chrono::milliseconds deadline) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  return "[helper] stop: abandoned " + std::to_string(abandoned) +
         (abandoned == 1 ? " request" : " requests") + " still running " + std::to_string(seconds) +
         " s after the stop began";
}

}  // namespace tavrune::hub
