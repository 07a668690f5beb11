#pragma once
// The watchdog's decision for the user at the console: is the proxy left in the registry a residue
// of a GUI client that is gone, and may it be switched off?
//
// `ProxyOwnershipCheck::checkProxyOwnership(kind)` answers Clean only for the proxy the user's GUI
// client was seen to set (the observation promoted from the marker file), unchanged since. The
// first rule that applies answers, in this order ("forget" is forgetObservation):
// "no-console-user"; outside Shutdown, a held GUI-alive lock promotes the marker and answers
// "gui-alive", a failed probe "lock-probe-failed"; without an observation "no-prior-observation"
// at Shutdown (one of any age is used), otherwise forget and "no-prior-observation-or-stale" when
// there is none or it is older than the age limit (strictly, to the nanosecond); a key that cannot
// be opened "registry-read-failed"; then, forgetting each time, "ProxyEnable=0",
// "ProxyServer-empty" and "AutoConfigURL-set"; "ProxyServer-unparsable" when no endpoint is found
// (the observation stays); forget and "non-loopback-proxy" when any endpoint's host is not
// loopback; forget and "registry-changed-since-observation" when ProxyServer differs from the
// observation's text (exact bytes). A Shutdown check then answers Clean with the observation's pid
// and observedAt, with no port probe and no confirmation. Otherwise the port probe asks the
// observation's host and port: when it answers, the core slot decides, "orphan-core-alive" for a
// running core (or one whose state cannot be read; the observation stays), forget and
// "alien-owner-on-same-port" for an exited or absent one. When it does not, the candidate {sid,
// ProxyServer, now after the test} confirms the pending residue (same user and text, at least the
// confirmation distance later): Clean; otherwise it replaces the pending record: AwaitConfirmation.
//
// `CoreSlotProbe` is the core slot as the check sees it (the service's one is
// ServiceCoreSlotProbe, assembled_watchdog.h).
//
// Thread safety: only the port probe suspends the coroutine; everything else is blocking work on
// the polling thread, and no lock is held across the port probe, never two at once. A check of the
// loop and the PRESHUTDOWN cleanup's check may run at the same time; they meet only in the
// observation table, the pending slot and the core slot.
//
// Misuse: everything `ProxyCheckDeps` refers to must outlive the check, and the awaiting coroutine
// must run on a strand (port_probe.h).
//
//   ProxyOwnershipCheck check(deps);
//   const CheckOutcome outcome = co_await check.checkProxyOwnership(CheckKind::Periodic);

#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"
#include "platform/console_session.h"
#include "platform/user_registry.h"
#include "watchdog/check_outcome.h"
#include "watchdog/marker_files.h"
#include "watchdog/observations.h"
#include "watchdog/port_probe.h"
#include "watchdog/timings.h"

namespace tavrune::watchdog {

// What the core slot says about a port that answered the port probe: a core that runs (or whose
// state cannot be read), one that has exited and was released, or none.
enum class SlotVerdict { CoreRunning, CoreExitedReleased, NoCore };

class CoreSlotProbe {
 public:
  virtual ~CoreSlotProbe() = default;
  [[nodiscard]] virtual SlotVerdict inspect() = 0;
};

struct ProxyCheckDeps {
  const platform::Clock& clock;
  const platform::ConsoleSession& console;
  MarkerFiles& markers;
  MarkerPromoter& promoter;
  WatchdogMemory& memory;
  platform::UserRegistry& registry;
  PortProbe& portProbe;
  CoreSlotProbe& coreSlot;
  WatchdogTimings timings;
};

class ProxyOwnershipCheck {
 public:
  // Everything `deps` refers to must outlive this object.
  explicit ProxyOwnershipCheck(ProxyCheckDeps deps) : deps_(deps) {}

  [[nodiscard]] boost::asio::awaitable<CheckOutcome> checkProxyOwnership(CheckKind kind);

 private:
  ProxyCheckDeps deps_;
};

}  // namespace tavrune::watchdog
