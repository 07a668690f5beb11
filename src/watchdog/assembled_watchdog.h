#pragma once
// The watchdog put together over one set of platform services, and its view of the core slot.
//
// `AssembledWatchdog` wires the marker files, the observation memory, the marker promoter, the
// proxy cleaner and the ownership check into one Watchdog, on the clock, files, registry, port
// test, slot probe and sleeper of a `WatchdogPlatform`. `startWatchdogLoop(watchdog, io)` starts
// the loop as a detached coroutine on a strand of `io` (the port probe needs its coroutine on a
// strand); nothing awaits it. `runShutdownCleanupOnOwnRuntime(watchdog)` runs the PRESHUTDOWN
// cleanup to its end on the calling thread, on a single-threaded runtime made for it and discarded
// afterwards; false when that runtime cannot be made (the cleanup is then skipped).
//
// `ServiceCoreSlotProbe::inspect()` is what the owner's core slot says about a port that answered:
// `CoreRunning` when the slot holds a child whose status poll says it runs, or fails;
// `CoreExitedReleased` when that child has exited, after which it is released (its handles closed)
// and the owner record cleared, so that the slot is empty; `NoCore` when the slot holds no child
// (an owner record, if any, is left as it is). The slot lock is held only for the poll and the
// clearing.
//
// Thread safety: an AssembledWatchdog is built once; its loop and its shutdown cleanup may then run
// at the same time on different threads. `inspect()` may be called from any thread and is
// serialised with the owner routes by the slot lock.
//
// Misuse: everything a WatchdogPlatform refers to, and the slot given to the probe, must outlive
// the objects built on them.
//
//   ServiceCoreSlotProbe slotProbe(slot);
//   AssembledWatchdog assembled(WatchdogPlatform{clock, env, files, console, registry, internet,
//                                                portProbe, slotProbe, sleeper, log, "Tavrune",
//                                                serviceTimings()});
//   startWatchdogLoop(assembled.watchdog(), io);

#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/clock.h"
#include "platform/console_session.h"
#include "platform/environment.h"
#include "platform/internet_options.h"
#include "platform/shared_files.h"
#include "platform/user_registry.h"
#include "service/owner/core_slot.h"
#include "watchdog/log_line.h"
#include "watchdog/marker_files.h"
#include "watchdog/observations.h"
#include "watchdog/port_probe.h"
#include "watchdog/proxy_check.h"
#include "watchdog/proxy_registry.h"
#include "watchdog/timings.h"
#include "watchdog/watchdog.h"

namespace tavrune::watchdog {

// The core slot as the port probe's second opinion (CoreSlotProbe, proxy_check.h).
class ServiceCoreSlotProbe final : public CoreSlotProbe {
 public:
  // `slot` must outlive this object.
  explicit ServiceCoreSlotProbe(owner::CoreSlot& slot) : slot_(slot) {}
  SlotVerdict inspect() override;

 private:
  owner::CoreSlot& slot_;
};

struct WatchdogPlatform {
  const platform::Clock& clock;
  const platform::Environment& env;
  platform::SharedFiles& files;
  const platform::ConsoleSession& console;
  platform::UserRegistry& registry;
  platform::InternetOptions& internet;
  PortProbe& portProbe;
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
