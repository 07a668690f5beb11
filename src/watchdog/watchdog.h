#pragma once
// The watchdog's schedule and check step.
//
// - `watchdogLoop()`: sleeps the start-up delay (60 s), runs the Startup check step, then forever
//   sleeps the pause (30 s, counted from the end of the previous step) and runs a Periodic step.
//   Never completes by itself; steps never overlap. A step that fails with an exception is given
//   up and the loop goes on.
// - `runCheckStep(kind)`: one decision turned into its effect:
//   Clean: cleanProxy(outcome, "direct");
//   Bail: "bail({kind}): {reason}", except for "ProxyEnable=0" and "no-console-user", which write
//   nothing;
//   AwaitConfirmation: "pending({kind}): residue suspected, awaiting 30s confirmation"; for a
//   Shutdown step nothing more; otherwise sleep the confirmation wait (30 s), check again with
//   the same kind and, only when that answers Clean, cleanProxy(outcome, "after-confirmation").
//   A confirming check that answers anything else writes nothing.
// - `shutdownProxyCleanup()`: with a deadline of 5 s: if there is a console user whose GUI-alive
//   lock is held, promoteMarker for that user; then the Shutdown check step. The deadline could
//   cut the work short only where it waits; a Shutdown check never waits (no port test, no
//   confirmation), so in practice it runs to its end. Never reports a failure.
//
// Everything the steps call is injected (`WatchdogSteps`), and every wait goes through the
// Sleeper on the clock, so that a test drives the whole course on a fake clock.
//
// Thread safety: the loop is one coroutine; the PRESHUTDOWN cleanup may run on another thread at
// the same time, and the two meet only inside the injected steps.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"
#include "watchdog/check_outcome.h"
#include "watchdog/log_line.h"
#include "watchdog/marker_files.h"
#include "watchdog/sleeper.h"
#include "watchdog/timings.h"

namespace tavrune::watchdog {

inline constexpr std::string_view kDirectMode = "direct";
inline constexpr std::string_view kAfterConfirmationMode = "after-confirmation";

struct WatchdogSteps {
  std::function<boost::asio::awaitable<CheckOutcome>(CheckKind kind)> checkProxyOwnership;
  std::function<void(const Clean& target, std::string_view mode)> cleanProxy;
  std::function<std::optional<std::string>()> consoleUserSid;
  std::function<GuiLockState(const std::string& sid)> probeGuiAlive;
  std::function<void(const std::string& sid)> promoteMarker;
  WatchdogLine log;
};

class Watchdog {
 public:
  // `clock` and `sleeper` must outlive this object.
  Watchdog(const platform::Clock& clock, Sleeper& sleeper, WatchdogSteps steps,
           WatchdogTimings timings);

  [[nodiscard]] boost::asio::awaitable<void> watchdogLoop();
  [[nodiscard]] boost::asio::awaitable<void> runCheckStep(CheckKind kind);
  [[nodiscard]] boost::asio::awaitable<void> shutdownProxyCleanup();

 private:
  [[nodiscard]] boost::asio::awaitable<void> sleepFor(std::chrono::nanoseconds d);
  [[nodiscard]] boost::asio::awaitable<void> guardedStep(CheckKind kind);
  [[nodiscard]] boost::asio::awaitable<void> shutdownWork();

  const platform::Clock& clock_;
  Sleeper& sleeper_;
  const WatchdogSteps steps_;
  const WatchdogTimings timings_;
};

}  // namespace tavrune::watchdog
