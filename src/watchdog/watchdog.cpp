#include "watchdog/watchdog.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrune::watchdog {

namespace asio = boost::asio;

asio::awaitable<void> TimerSleeper::sleepUntil(platform::MonotonicTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(platform::timeLeft(clock_, deadline));
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Watchdog::Watchdog(const platform::Clock& clock, Sleeper& sleeper, WatchdogSteps steps,
                   WatchdogTimings timings)
    : clock_(clock), sleeper_(sleeper), steps_(std::move(steps)), timings_(timings) {}

// The deadline is fixed from the injected clock at the moment of the call, so a pause starts when
// the step before it has ended.
asio::awaitable<void> Watchdog::sleepFor(std::chrono::nanoseconds d) {
  co_await sleeper_.sleepUntil(clock_.monotonicNow() + d);
}

asio::awaitable<void> Watchdog::watchdogLoop() {
  co_await sleepFor(timings_.startupDelay);
  co_await guardedStep(CheckKind::Startup);
  for (;;) {
    co_await sleepFor(timings_.periodicPause);
    co_await guardedStep(CheckKind::Periodic);
  }
}

asio::awaitable<void> Watchdog::guardedStep(CheckKind kind) {
  try {
    co_await runCheckStep(kind);
  } catch (...) {
    // This step is lost (an allocation or the runtime failed); the next one tries again.
  }
}

asio::awaitable<void> Watchdog::runCheckStep(CheckKind kind) {
  const std::string kindText(checkKindText(kind));
  const CheckOutcome outcome = co_await steps_.checkProxyOwnership(kind);
  if (const auto* clean = std::get_if<Clean>(&outcome)) {
    steps_.cleanProxy(*clean, kDirectMode);
    co_return;
  }
  if (const auto* bail = std::get_if<Bail>(&outcome)) {
    if (!isSilentBail(bail->reason)) {
      steps_.log("bail(" + kindText + "): " + std::string(bailReasonText(bail->reason)));
    }
    co_return;
  }
  // Clean and Bail have returned by now, so the outcome left is the one that awaits confirmation.
  // The text says 30s whatever `confirmationWait` holds.
  steps_.log("pending(" + kindText + "): residue suspected, awaiting 30s confirmation");
  if (kind == CheckKind::Shutdown) co_return;
  co_await sleepFor(timings_.confirmationWait);
  // The second answer is taken afresh, and the cleanup uses its target, not anything kept from the
  // first check.
  const CheckOutcome confirming = co_await steps_.checkProxyOwnership(kind);
  if (const auto* clean = std::get_if<Clean>(&confirming)) {
    steps_.cleanProxy(*clean, kAfterConfirmationMode);
  }
}

asio::awaitable<void> Watchdog::shutdownWork() {
  if (const auto sid = steps_.consoleUserSid()) {
    // The marker is promoted before the check starts, and only for a console user whose lock is
    // held.
    if (steps_.probeGuiAlive(*sid) == GuiLockState::LockHeld) steps_.promoteMarker(*sid);
  }
  co_await runCheckStep(CheckKind::Shutdown);
}

asio::awaitable<void> Watchdog::shutdownProxyCleanup() {
  using namespace asio::experimental::awaitable_operators;
  try {
    // The timer saturates a deadline that now + the limit cannot represent.
    asio::steady_timer deadline(co_await asio::this_coro::executor, timings_.shutdownLimit);
    (void)co_await (shutdownWork() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  } catch (...) {
    // The control handler goes on with its stop whatever happened here.
  }
}

}  // namespace tavrune::watchdog
