/*
 * Turns check kinds and bail reasons into fixed texts and tells which bails go unlogged. The
 * functions keep no state, and the texts are string literals, so the returned views stay valid for
 * the whole run.
 */
#include "watchdog/check_outcome.h"

namespace tavrune::watchdog {

std::string_view checkKindText(CheckKind kind) {
  switch (kind) {
    case CheckKind::Startup:
      return "Startup";
    case CheckKind::Periodic:
      return "Periodic";
    case CheckKind::Shutdown:
      return "Shutdown";
  }
  // Reached just for a value outside the enumerators, since the cases above cover them all. The
  // switch has no default label, so a compiler can warn when a new kind lacks a case.
  return "Periodic";
}

std::string_view bailReasonText(BailReason reason) {
  switch (reason) {
    case BailReason::NoConsoleUser:
      return "no-console-user";
    case BailReason::GuiAlive:
      return "gui-alive";
    case BailReason::LockProbeFailed:
      return "lock-probe-failed";
    case BailReason::NoPriorObservation:
      return "no-prior-observation";
    case BailReason::NoPriorObservationOrStale:
      return "no-prior-observation-or-stale";
    case BailReason::RegistryReadFailed:
      return "registry-read-failed";
    case BailReason::ProxyDisabled:
      return "ProxyEnable=0";
    case BailReason::ProxyServerEmpty:
      return "ProxyServer-empty";
    case BailReason::AutoConfigUrlSet:
      return "AutoConfigURL-set";
    case BailReason::ProxyServerUnparsable:
      return "ProxyServer-unparsable";
    case BailReason::NonLoopbackProxy:
      return "non-loopback-proxy";
    case BailReason::RegistryChangedSinceObservation:
      return "registry-changed-since-observation";
    case BailReason::OrphanCoreAlive:
      return "orphan-core-alive";
    case BailReason::AlienOwnerOnSamePort:
      return "alien-owner-on-same-port";
  }
  // An empty text stands for a value that is no enumerator; a new reason needs its own case above.
  return "";
}

bool isSilentBail(BailReason reason) {
  return reason == BailReason::ProxyDisabled || reason == BailReason::NoConsoleUser;
}

}  // namespace tavrune::watchdog
