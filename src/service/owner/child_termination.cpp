/*
 * Ends a core process in two ways: one polls within a budget and records what the kill call and
 * the wait each gave, the other waits without a limit and reports nothing.
 */
#include "service/owner/child_termination.h"

namespace tavrune::owner {

TerminationRecord killAndConfirm(const platform::Clock& clock, CoreChild& child,
                                 std::chrono::nanoseconds budget) {
  TerminationRecord record{NotAttemptedBudget{}, NotObserved{}, budgetMillis(budget)};
  if (budget < kMinimumKillBudget) return record;

  // A failed kill is recorded but polling goes on, since the process may still end and be
  // confirmed.
  const Status killed = kill(child);
  record.killCall =
      killed ? KillCall(Accepted{}) : KillCall(KillError{platformFailure(killed.error())});

  const auto deadline = clock.monotonicNow() + budget;
  for (;;) {
    // Polling comes before the deadline check: with a 50 ms budget and polls at 0, 20, 40 and 60
    // ms, an exit first seen at 60 still counts as confirmed.
    const auto state = tryWait(child);
    if (!state) {
      record.terminal = TryWaitError{platformFailure(state.error())};
      break;
    }
    if (std::holds_alternative<platform::ProcessExited>(state.value())) {
      record.terminal = ConfirmedExit{};
      break;
    }
    if (clock.monotonicNow() >= deadline) {
      record.terminal = WaitTimeout{};
      break;
    }
    // The interval ends early when the child does; one that cannot be waited on is slept through.
    if (!awaitEnd(child, kKillPollInterval)) clock.sleepFor(kKillPollInterval);
  }
  return record;
}

void killAndReap(CoreChild child) {
  static_cast<void>(kill(child));
  static_cast<void>(child.process().waitForever());
}

}  // namespace tavrune::owner
