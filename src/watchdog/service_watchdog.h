#pragma once
// The process's watchdog on the real platform: the system clock, environment, shared files,
// console session, user registry and internet options, the TCP port test, the process's core
// slot, the watchdog log writer (logging::WatchdogLog) and the service's timings. Created on first
// use and never torn down, so that the loop and the PRESHUTDOWN cleanup share one memory.
//
// - `startServiceWatchdog(io)`: starts the loop on the service runtime (control server start-up).
// - `runServiceShutdownCleanup()`: the PRESHUTDOWN cleanup on a runtime of its own; false when
//   that runtime cannot be created.
//
// Thread safety: both may be called from any thread.

#include <boost/asio/io_context.hpp>

namespace tavrune::watchdog {

void startServiceWatchdog(boost::asio::io_context& io);
[[nodiscard]] bool runServiceShutdownCleanup();

}  // namespace tavrune::watchdog
