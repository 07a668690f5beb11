#pragma once
// What one check of the console user's proxy answers, and the kinds of checks.
//
// `CheckKind`: Startup (the loop's first check), Periodic (every later one) and Shutdown (the
// PRESHUTDOWN cleanup); `checkKindText` gives "Startup", "Periodic" or "Shutdown", as log lines
// show them.
//
// `CheckOutcome` is one of:
// - `Clean`: a residue is established for this user; switch the proxy off. Carries the
//   observation's pid (optional), the user's SID and the observation's observedAt.
// - `Bail`: nothing is to be done now; carries the reason (`bailReasonText` gives its fixed text).
// - `AwaitConfirmation`: a residue is suspected; a second check at least 30 s later must confirm.
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/clock.h"

namespace tavrune::watchdog {

enum class CheckKind { Startup = 0, Periodic = 1, Shutdown = 2 };

[[nodiscard]] std::string_view checkKindText(CheckKind kind);

enum class BailReason {
  NoConsoleUser,                    // "no-console-user"
  GuiAlive,                         // "gui-alive"
  LockProbeFailed,                  // "lock-probe-failed"
  NoPriorObservation,               // "no-prior-observation"
  NoPriorObservationOrStale,        // "no-prior-observation-or-stale"
  RegistryReadFailed,               // "registry-read-failed"
  ProxyDisabled,                    // "ProxyEnable=0"
  ProxyServerEmpty,                 // "ProxyServer-empty"
  AutoConfigUrlSet,                 // "AutoConfigURL-set"
  ProxyServerUnparsable,            // "ProxyServer-unparsable"
  NonLoopbackProxy,                 // "non-loopback-proxy"
  RegistryChangedSinceObservation,  // "registry-changed-since-observation"
  OrphanCoreAlive,                  // "orphan-core-alive"
  AlienOwnerOnSamePort,             // "alien-owner-on-same-port"
};

[[nodiscard]] std::string_view bailReasonText(BailReason reason);

// The two reasons that the check step does not log: the proxy is off, or nobody is at the console.
[[nodiscard]] bool isSilentBail(BailReason reason);

struct Clean {
  std::optional<std::int64_t> pid;
  std::string sid;
  platform::MonotonicTime observedAt;
  friend bool operator==(const Clean&, const Clean&) = default;
};

struct Bail {
  BailReason reason;
  friend bool operator==(const Bail&, const Bail&) = default;
};

struct AwaitConfirmation {
  friend bool operator==(const AwaitConfirmation&, const AwaitConfirmation&) = default;
};

using CheckOutcome = std::variant<Clean, Bail, AwaitConfirmation>;

}  // namespace tavrune::watchdog
