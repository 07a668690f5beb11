#include "watchdog/proxy_check.h"

#include <algorithm>
#include <string>

#include "watchdog/proxy_registry.h"
#include "watchdog/proxy_server.h"

namespace tavrune::watchdog {

boost::asio::awaitable<CheckOutcome> ProxyOwnershipCheck::checkProxyOwnership(CheckKind kind) {
  const auto sidOrNone = deps_.console.consoleUserSid();
  if (!sidOrNone) co_return Bail{BailReason::NoConsoleUser};
  const std::string sid = *sidOrNone;
  const bool shutdown = kind == CheckKind::Shutdown;
  const auto forget = [&] { forgetObservation(deps_.memory, sid); };

  if (!shutdown) {
    switch (deps_.markers.probeGuiAlive(sid)) {
      case GuiLockState::LockHeld:
        deps_.promoter.promoteMarker(sid);
        co_return Bail{BailReason::GuiAlive};
      case GuiLockState::ProbeFailed:
        co_return Bail{BailReason::LockProbeFailed};
      case GuiLockState::LockAbsent:
      case GuiLockState::LockFree:
        break;
    }
  }

  const auto observation = deps_.memory.observations.lookup(sid);
  if (shutdown) {
    if (!observation) co_return Bail{BailReason::NoPriorObservation};
  } else if (!observation || deps_.clock.monotonicNow() - observation->observedAt >
                                 deps_.timings.maxObservationAge) {
    forget();
    co_return Bail{BailReason::NoPriorObservationOrStale};
  }

  const auto settings = readProxySettings(deps_.registry, sid);
  if (!settings) co_return Bail{BailReason::RegistryReadFailed};
  if (!settings->enabled) {
    forget();
    co_return Bail{BailReason::ProxyDisabled};
  }
  if (!settings->proxyServer || settings->proxyServer->empty()) {
    forget();
    co_return Bail{BailReason::ProxyServerEmpty};
  }
  if (settings->autoConfigUrl && !settings->autoConfigUrl->empty()) {
    forget();
    co_return Bail{BailReason::AutoConfigUrlSet};
  }
  const std::string& proxyServer = *settings->proxyServer;
  const auto endpoints = parseProxyServer(proxyServer);
  if (endpoints.empty()) co_return Bail{BailReason::ProxyServerUnparsable};
  if (!std::all_of(endpoints.begin(), endpoints.end(),
                   [](const ProxyEndpoint& e) { return isLoopbackHost(e.host); })) {
    forget();
    co_return Bail{BailReason::NonLoopbackProxy};
  }
  if (proxyServer != observation->proxyServer) {
    forget();
    co_return Bail{BailReason::RegistryChangedSinceObservation};
  }
  if (shutdown) co_return Clean{observation->pid, sid, observation->observedAt};

  if (co_await deps_.portProbe.portAnswers(observation->host, observation->port)) {
    switch (deps_.coreSlot.inspect()) {
      case SlotVerdict::CoreRunning:
        co_return Bail{BailReason::OrphanCoreAlive};
      case SlotVerdict::CoreExitedReleased:
      case SlotVerdict::NoCore:
        forget();
        co_return Bail{BailReason::AlienOwnerOnSamePort};
    }
  }
  PendingResidue candidate{sid, proxyServer, deps_.clock.monotonicNow()};
  if (deps_.memory.pending.confirmOrReplace(std::move(candidate),
                                            deps_.timings.confirmationDistance)) {
    co_return Clean{observation->pid, sid, observation->observedAt};
  }
  co_return AwaitConfirmation{};
}

}  // namespace tavrune::watchdog
