#pragma once
// The control server: the service's start-up sequence, the bound HTTP API and its drain.
//
// `runControlServer` writes the start-up marker into the log sink, starts the start-up pipe
// probe and the proxy watchdog (both detached), binds 127.0.0.1:{port}, reports RUNNING, serves
// every request through the guard and the route table until the shutdown signal fires, then
// drains the open connections and returns. The drain is bounded (http_server.h): requests still
// running 10 seconds after the shutdown are abandoned, with one line in the service log saying how
// many, and `reportStopping` is called about once a second while the drain lasts. A bind failure
// returns "bind 127.0.0.1:{port} failed: error creating server listener: {message} (os error
// {code})" without reporting RUNNING.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "service/hub/http_message.h"
#include "service/runtime.h"
#include "service/windows/shutdown_signal.h"

namespace tavrune::logging {
class LogSink;
}

namespace tavrune::hub {

struct ControlServerDeps {
  logging::LogSink& sink;
  std::uint16_t port;
  // Every request after the body has been read: the guard, then the route table.
  RequestHandler handleRequest;
  // Started before the bind and never awaited. Either may be empty while it does not exist.
  std::function<void(service::ServiceRuntime&)> startStartupPipeProbe;
  std::function<void(service::ServiceRuntime&)> startWatchdog;
  // Writes a line to the service log (helper.log).
  std::function<void(std::string_view)> serviceLog;
  // The server's drain bounds (http_server.h); the defaults are the product's.
  std::chrono::milliseconds drainStallLimit{5000};
  std::chrono::milliseconds drainDeadline{10000};
};

// The service-log line for requests abandoned when the drain's deadline came.
[[nodiscard]] std::string abandonedRequestsLine(std::size_t abandoned,
                                                std::chrono::milliseconds deadline);

[[nodiscard]] Status runControlServer(const ControlServerDeps& deps,
                                      service::ServiceRuntime& runtime,
                                      service::ShutdownReceiver shutdown,
                                      const std::function<Status()>& reportRunning,
                                      const std::function<void()>& reportStopping);

}  // namespace tavrune::hub
