/*
 * Runs the HTTP server from bind to drained on the caller's thread: a failed bind or a refused
 * running report ends it early, otherwise it blocks until the stop arrives and the drain ends.
 */
#include "service/hub/control_server.h"

#include <string>

#include "platform/listener_policy.h"
#include "service/hub/http_server.h"

namespace tavrune::hub {

Status runControlServer(const ControlServerDeps& deps, const ServerThreads& threads,
                        const ServerLifetime& lifetime) {
  HttpServerOptions options;
  options.port = deps.port;
  options.reuseLingeringPort = platform::listenerReusesLingeringPort();
  // Must not be empty: `bind` then fails before it opens a socket.
  options.connectionExecutor = threads.connectionLoop;
  options.drainStallLimit = deps.drainStallLimit;
  options.drainDeadline = deps.drainDeadline;
  auto server = HttpServer::bind(threads.acceptor, options, deps.handleRequest);
  if (!server) {
    return server.error()
        .wrap("error creating server listener")
        .wrap("bind 127.0.0.1:" + std::to_string(deps.port) + " failed");
  }
  if (Status running = lifetime.reportRunning(); !running) return running;  // discarded unserved

  server.value()->start();
  HttpServer& bound = *server.value();
  // `waitDrained` first waits for this `shutdown` to mark the drain begun; without it the call
  // below would never return.
  lifetime.onShutdown([&bound] { bound.shutdown(); });
  const std::size_t abandoned = bound.waitDrained(lifetime.reportStopping);
  if (abandoned != 0 && deps.serviceLog) {
    deps.serviceLog(abandonedRequestsLine(abandoned, deps.drainDeadline));
  }
  // Abandoned requests are only logged; the stop still counts as a success.
  return {};
}

std::string abandonedRequestsLine(std::size_t abandoned, std::chrono::milliseconds deadline) {
  // Whole seconds, rounded down: 10000 ms gives 10, 2500 ms gives 2.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  return "[helper] stop: abandoned " + std::to_string(abandoned) +
         (abandoned == 1 ? " request" : " requests") + " still running " + std::to_string(seconds) +
         " s after the stop began";
}

}  // namespace tavrune::hub
