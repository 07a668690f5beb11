#include "watchdog/assembled_watchdog.h"

#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace tavrune::watchdog {

namespace asio = boost::asio;

SlotVerdict ServiceCoreSlotProbe::inspect() {
  auto hold = slot_.lock();
  const auto state = hold.tryWaitChild();
  if (!state) return SlotVerdict::NoCore;
  if (!*state || !std::holds_alternative<platform::ProcessExited>(**state)) {
    return SlotVerdict::CoreRunning;
  }
  // The child has exited: collecting it only closes its handles (ending an exited process does
  // nothing, and its wait returns at once).
  hold.reapChild();
  hold.clearOwner();
  return SlotVerdict::CoreExitedReleased;
}

AssembledWatchdog::AssembledWatchdog(const WatchdogPlatform& p)
    : markers_(p.env, p.files, p.dataDirName),
      promoter_(p.clock, markers_, memory_.observations, p.log),
      cleaner_(p.clock, p.registry, p.internet, markers_, memory_, p.log),
      check_(ProxyCheckDeps{p.clock, p.console, markers_, promoter_, memory_, p.registry,
                            p.portProbe, p.coreSlot, p.timings}),
      watchdog_(p.clock, p.sleeper,
                WatchdogSteps{
                    [this](CheckKind kind) { return check_.checkProxyOwnership(kind); },
                    [this](const Clean& target, std::string_view mode) {
                      cleaner_.cleanProxy(target, mode);
                    },
                    [&console = p.console] { return console.consoleUserSid(); },
                    [this](const std::string& sid) { return markers_.probeGuiAlive(sid); },
                    [this](const std::string& sid) { promoter_.promoteMarker(sid); },
                    p.log,
                },
                p.timings) {}

void startWatchdogLoop(Watchdog& watchdog, asio::io_context& io) {
  asio::co_spawn(asio::make_strand(io), watchdog.watchdogLoop(), asio::detached);
}

bool runShutdownCleanupOnOwnRuntime(Watchdog& watchdog) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (...) {
    return false;
  }
  // Kept apart from the creation above: a failure here still answers true, because the runtime did
  // exist.
  try {
    asio::co_spawn(*runtime, watchdog.shutdownProxyCleanup(), asio::detached);
    // Returns once the context has no work left.
    runtime->run();
  } catch (...) {
    // Nothing of the cleanup reaches the control handler.
  }
  return true;
}

}  // namespace tavrune::watchdog
