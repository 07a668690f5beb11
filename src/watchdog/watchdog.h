#pragma once
// The watchdog's schedule: when the check step runs, what its answer turns into, and how the
// watchdog waits.
//
// `Watchdog::watchdogLoop()` sleeps the start-up delay (60 s), runs a Startup check step, then
// forever sleeps the pause (30 s, counted from the end of the previous step) before a Periodic
// one. It never completes by itself and its steps never overlap; a step that fails with an
// exception is given up and the loop goes on.
//
// `runCheckStep(kind)` turns one decision into its effect. Clean: cleanProxy(outcome, "direct").
// Bail: "bail({kind}): {reason}", except that "ProxyEnable=0" and "no-console-user" write nothing.
// AwaitConfirmation: "pending({kind}): residue suspected, awaiting 30s confirmation"; a Shutdown
// step ends there, any other sleeps the confirmation wait (30 s), checks again with the same kind
// and only on Clean calls cleanProxy(outcome, "after-confirmation"); a confirming check that
// answers anything else writes nothing.
//
// `shutdownProxyCleanup()` is the PRESHUTDOWN cleanup, bounded by a 5 s deadline: when the
// console user's GUI-alive lock is held it promotes the marker for that user, then runs a
// Shutdown step. The deadline can cut the work short only where it waits, and a Shutdown check
// never waits (no port probe, no confirmation), so in practice it runs to its end. It never
// reports a failure.
//
// `Sleeper` is every wait of the watchdog: an awaitable sleep until a point of a platform::Clock.
// `TimerSleeper` suspends the coroutine on an Asio timer for the time left until the deadline on
// its clock (nothing when it has passed), so that a sleeping watchdog occupies no thread; with the
// system clock it is the service's sleeper. Everything the steps call is injected (`WatchdogSteps`)
// and every wait goes through the Sleeper, so a test drives the whole course on a fake clock with
// a sleeper that moves it.
//
// Thread safety: the loop is one coroutine; the PRESHUTDOWN cleanup may run on another thread at
// the same time, and the two meet only inside the injected steps. `sleepUntil` may be awaited by
// several coroutines at once.
//
// Misuse: the clock and the sleeper must outlive the Watchdog, and `steps` must all be set.
//
//   TimerSleeper sleeper(clock);
//   Watchdog watchdog(clock, sleeper, steps, serviceTimings());
//   co_spawn(strand, watchdog.watchdogLoop(), detached);

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.h"
#include "watchdog/check_outcome.h"
#include "watchdog/log_line.h"
#include "watchdog/marker_files.h"
#include "watchdog/timings.h"

namespace tavrune::watchdog {

inline constexpr std::string_view kDirectMode = "direct";
inline constexpr std::string_view kAfterConfirmationMode = "after-confirmation";

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  [[nodiscard]] virtual boost::asio::awaitable<void> sleepUntil(
      platform::MonotonicTime deadline) = 0;
};

class TimerSleeper final : public Sleeper {
 public:
  // `clock` must outlive this object.
  explicit TimerSleeper(const platform::Clock& clock) : clock_(clock) {}
  boost::asio::awaitable<void> sleepUntil(platform::MonotonicTime deadline) override;

 private:
  const platform::Clock& clock_;
};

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
