#pragma once
// The watchdog put together from its parts over one set of platform services: the marker files,
// the observation memory, the marker promoter, the proxy cleaner, the ownership check and the
// schedule, wired into one Watchdog.
//
// `startWatchdogLoop(watchdog, io)` starts the loop as a detached coroutine on a strand of `io`
// (the port test needs its coroutine on a strand); nothing awaits it.
// `runShutdownCleanupOnOwnRuntime(watchdog)` runs the PRESHUTDOWN cleanup to completion on a
// single-threaded runtime created for it and discarded afterwards, on the calling thread; false
// when that runtime cannot be created (the cleanup is then skipped).
//
// Thread safety: an AssembledWatchdog is built once; its loop and its shutdown cleanup may then
// run at the same time on different threads.

#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/clock.h"
#include "platform/console_session.h"
#include "platform/environment.h"
#include "platform/internet_options.h"
#include "platform/shared_files.h"
#include "platform/user_registry.h"
#include "watchdog/core_slot_probe.h"
#include "watchdog/log_line.h"
#include "watchdog/marker_files.h"
#include "watchdog/observations.h"
#include "watchdog/port_test.h"
#include "watchdog/proxy_check.h"
#include "watchdog/proxy_registry.h"
#include "watchdog/timings.h"
#include "watchdog/watchdog.h"

namespace tavrune::watchdog {

struct WatchdogPlatform {
  const platform::Clock& clock;
  const platform::Environment& env;
  platform::SharedFiles& files;
  const platform::ConsoleSession& console;
  platform::UserRegistry& registry;
  platform::InternetOptions& internet;
  PortTest& portTest;
  CoreSlotProbe& coreSlot;
  Sleeper& sleeper;
  WatchdogLine log;
  std::string dataDirName;
  WatchdogTimings timings;
};

class AssembledWatchdog {
 public:
  // Everything `platform` refers to must outlive this object.
  explicit AssembledWatchdog(const WatchdogPlatform& platform);
  AssembledWatchdog(const AssembledWatchdog&) = delete;
  AssembledWatchdog& operator=(const AssembledWatchdog&) = delete;

  [[nodiscard]] Watchdog& watchdog() { return watchdog_; }
  [[nodiscard]] WatchdogMemory& memory() { return memory_; }
  [[nodiscard]] ProxyOwnershipCheck& check() { return check_; }

 private:
  MarkerFiles markers_;
  WatchdogMemory memory_;
  MarkerPromoter promoter_;
  ProxyCleaner cleaner_;
  ProxyOwnershipCheck check_;
  Watchdog watchdog_;
};

void startWatchdogLoop(Watchdog& watchdog, boost::asio::io_context& io);

[[nodiscard]] bool runShutdownCleanupOnOwnRuntime(Watchdog& watchdog);

}  // namespace tavrune::watchdog
