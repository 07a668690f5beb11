#pragma once
// Ending a `CoreChild`: within a budget and confirmed (`killAndConfirm`), or without a time
// limit (`killAndReap`, for the v1 routes).
//
// `killAndConfirm(clock, child, budget)`:
//  - budget below 20 ms: nothing is done; killCall `NotAttemptedBudget`, terminal `NotObserved`.
//  - otherwise `kill` (`Accepted` or `KillError`), then, with deadline = now + budget, polls with
//    `tryWait` at most 20 ms apart: `Exited` gives `ConfirmedExit`, a poll error `TryWaitError`,
//    still running at or past the deadline `WaitTimeout`. Between two polls it waits for the
//    child's end for at most 20 ms (`awaitEnd`), so that the poll after the end comes at once;
//    where the child cannot be waited on, it sleeps the 20 ms through the clock instead. The last
//    poll may come up to one interval after the deadline.
//  - effectiveBudget is the budget in whole milliseconds.
//  The child stays with the caller either way.
//
// `killAndReap(child)`: `kill` (result ignored), then waits without a time limit for the end of
// the process (errors ignored), then releases the child. The child has no standard-input handle
// of the service's own (it inherits the service's), so there is none to close.
//
// Thread safety: both block the calling thread; the child is used by that thread alone.

#include <chrono>

#include "platform/clock.h"
#include "service/owner/core_launch.h"
#include "service/owner/termination_record.h"

namespace tavrune::owner {

inline constexpr std::chrono::milliseconds kKillPollInterval{20};
inline constexpr std::chrono::milliseconds kMinimumKillBudget{20};

[[nodiscard]] TerminationRecord killAndConfirm(const platform::Clock& clock, CoreChild& child,
                                               std::chrono::nanoseconds budget);

void killAndReap(CoreChild child);

}  // namespace tavrune::owner
