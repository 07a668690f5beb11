#pragma once
// `checkProxyOwnership(kind)`: the watchdog's decision for the user at the console.
//
// In this order, the first rule that applies answers (to "forget" is forgetObservation):
//  1. no console user: Bail "no-console-user";
//  2. not Shutdown: probe the GUI-alive lock; held: promoteMarker, Bail "gui-alive"; probe
//     failed: Bail "lock-probe-failed"; absent or free: go on;
//  3. the user's observation (a copy): Shutdown without one: Bail "no-prior-observation" (one of
//     any age is used); Startup and Periodic without one or with one older than the age limit
//     (strictly, to the nanosecond): forget, Bail "no-prior-observation-or-stale";
//  4. the proxy values (readProxySettings): the key cannot be opened: Bail "registry-read-failed";
//  5. not enabled: forget, Bail "ProxyEnable=0";
//  6. no ProxyServer text: forget, Bail "ProxyServer-empty";
//  7. an AutoConfigURL text: forget, Bail "AutoConfigURL-set";
//  8. no endpoint in ProxyServer: Bail "ProxyServer-unparsable" (the observation stays);
//  9. any endpoint whose host is not loopback: forget, Bail "non-loopback-proxy";
// 10. ProxyServer differs from the observation's text (exact bytes): forget, Bail
//     "registry-changed-since-observation";
// 11. Shutdown: Clean with the observation's pid and observedAt (no port test, no confirmation);
// 12. the port test against the observation's host and port. It answered: the core slot decides:
//     a running core (or one whose state cannot be read): Bail "orphan-core-alive" (the
//     observation stays); an exited core (released and its owner cleared) or none: forget, Bail
//     "alien-owner-on-same-port". It did not answer: the candidate {sid, ProxyServer, now after
//     the test} confirms the pending residue (same user and text, at least the confirmation
//     distance later): Clean; otherwise it replaces the pending record: AwaitConfirmation.
//
// Only the port test suspends the coroutine; everything else is blocking work on the polling
// thread. No lock is held across the port test and never two at once.
//
// Thread safety: a check of the loop and the PRESHUTDOWN cleanup's check may run at the same time;
// they meet only in the observation table, the pending slot and the core slot.

#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"
#include "platform/console_session.h"
#include "platform/user_registry.h"
#include "watchdog/check_outcome.h"
#include "watchdog/core_slot_probe.h"
#include "watchdog/marker_files.h"
#include "watchdog/observations.h"
#include "watchdog/port_test.h"
#include "watchdog/timings.h"

namespace tavrune::watchdog {

struct ProxyCheckDeps {
  const platform::Clock& clock;
  const platform::ConsoleSession& console;
  MarkerFiles& markers;
  MarkerPromoter& promoter;
  WatchdogMemory& memory;
  platform::UserRegistry& registry;
  PortTest& portTest;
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
