#pragma once
// The control server: the bound HTTP API and its drain.
//
// `runControlServer` binds 127.0.0.1:{port}, reports RUNNING, serves every request through the
// given handler until it is told to stop, then drains the open connections and returns. What
// comes before the bind (the start-up marker, the start-up pipe probe, the watchdog) is the
// caller's (service/assembly.h, `serveControlApi`).
//
// Thread safety: it runs on threads its caller owns (`ServerThreads`) and blocks the calling
// thread until the drain has ended; it knows the service's stop only through `ServerLifetime`,
// whose `onShutdown` may fire on any thread.
//
// Misuse: a bind failure returns "bind 127.0.0.1:{port} failed: error creating server listener:
// {message} (os error {code})" without reporting RUNNING; a refused RUNNING report is returned
// before anything is served. The drain is bounded (http_server.h): requests still running 10
// seconds after the shutdown are abandoned, with one line in the service log saying how many,
// and `reportStopping` is called about once a second while the drain lasts.
//
//   const Status served = hub::runControlServer(
//       {.port = config::kPort, .handleRequest = handler, .serviceLog = log}, threads, lifetime);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/result.h"
#include "service/hub/http_message.h"

namespace tavrune::hub {

struct ControlServerDeps {
  std::uint16_t port;
  // Every request after the body has been read: the guard, then the route table.
  RequestHandler handleRequest;
  // Writes a line to the service log (helper.log).
  std::function<void(std::string_view)> serviceLog;
  // The server's drain bounds (http_server.h); the defaults are the product's.
  std::chrono::milliseconds drainStallLimit{5000};
  std::chrono::milliseconds drainDeadline{10000};
};

// The service-log line for requests abandoned when the drain's deadline came.
[[nodiscard]] std::string abandonedRequestsLine(std::size_t abandoned,
                                                std::chrono::milliseconds deadline);

// The threads the server runs on, owned by the caller: the acceptor's io_context (run by
// workers of its own) and the loop each new connection is served on.
struct ServerThreads {
  boost::asio::io_context& acceptor;
  std::function<boost::asio::io_context::executor_type()> connectionLoop;
};

// What ends the serving: `onShutdown` is given the server's stop and calls it once, when the
// service is told to stop (at once if it already has been, on any thread). `reportStopping` is
// called about once a second while the drain lasts.
struct ServerLifetime {
  std::function<Status()> reportRunning;
  std::function<void(std::function<void()> stop)> onShutdown;
  std::function<void()> reportStopping;
};

[[nodiscard]] Status runControlServer(const ControlServerDeps& deps, const ServerThreads& threads,
                                      const ServerLifetime& lifetime);

}  // namespace tavrune::hub
