#pragma once
// The core's termination: every way a core ends, and the record of an attempt to end one.
//
// The ways a core ends:
//  - By itself. Nothing here is called: the slot sees it when its child's `tryWait` reports
//    `Exited` (core_slot.h), and the watchdog then releases the child (assembled_watchdog.h).
//  - A child the service holds, within a budget and confirmed (`killAndConfirm`): the slot's
//    `takeChildAndConfirm` (owner-start's take-over of a running core, owner-stop), and
//    `launchOwnedCore` for a child it cannot name (core_launch.h).
//  - A child the service holds, without a time limit (`killAndReap`): the slot's `reapChild`, for
//    the v1 routes and for the watchdog's release of an exited child.
//  - A core named only by its `CoreIdentity`, after proving that it still is an admitted core
//    (`terminateVerifiedCore`): owner-start's staleCore and owner-stop's reclaim.
//  - The service exits: no core is ended; the slot is never torn down and the child's handles
//    close with the process.
//
// `kill(child)`, the kill call of the first two: asks the process to end (exit code 1). Refused
// with access denied, the child is polled once: when that poll works (the child has ended or still
// runs) the kill counts as done; when it fails too, the access-denied error is returned. Any other
// refusal is returned.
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
// `terminateVerifiedCore(services, identity, budget)`, with deadline = now + budget:
//  1. Opens the process with synchronize, query and terminate rights, or failing that with
//     synchronize and query only (the terminate right is then missing). If both fail: `NotFound`
//     when the process is `Gone` by `processLiveness`, otherwise `Unverifiable`.
//  2. Creation time unreadable: waiting step. Different from identity.startTime: `NotFound`.
//  3. Terminate right missing: waiting step.
//  4. Image path unreadable (or not valid text): waiting step. Not `pathsMatch`ing
//     identity.canonicalPath: `NotOurCore`.
//  5. Digest of the image path, as the platform reported it, through `digestWithin` with the
//     time left: not computed in time or unreadable: waiting step; other than the admitted
//     digest: `NotOurCore`.
//  6. Creation time read again: unreadable or changed: waiting step.
//  7. Terminate. Refused: wait for the end until the deadline, `NotFound` when it ended,
//     `ExitNotConfirmed` otherwise. Accepted: wait for the time left, but at least 300 ms and at
//     most 1500 ms: `Terminated` when the end was observed, `ExitNotConfirmed` otherwise.
//  Waiting step (not proven to be an admitted core; never terminated): wait for the end until the
//  deadline, `NotFound` when it ended, `Unverifiable` otherwise.
// A process that is not our core (path or digest) is neither terminated nor waited for. Because
// of the 300 ms floor the call may return up to 300 ms after the deadline; every other step keeps
// to it. The handle is closed before the call returns; nothing is logged.
//
// `TerminationRecord`: what one attempt to end a core child produced.
// killCall: `NotAttemptedBudget` (the budget was too short to try), `Accepted`, or `KillError`.
// terminal: `NotObserved` (nothing was polled), `ConfirmedExit`, `WaitTimeout` (still running at
// the deadline) or `TryWaitError`. A failure keeps the platform code as osCode (present exactly
// when the failure has a platform code) and the rendered platform text as message.
// effectiveBudget: the budget in whole milliseconds, truncated, never below zero.
//
// JSON form (compact, keys in byte order):
//   {"effectiveBudget":N,"killCall":K,"terminal":T}
//   K: {"kind":"notAttemptedBudget"} | {"kind":"accepted"}
//      | {"kind":"error","message":"...","osCode":N or null}
//   T: {"kind":"notObserved"} | {"kind":"confirmedExit"} | {"kind":"waitTimeout"}
//      | {"kind":"tryWaitError","message":"...","osCode":N or null}
// and null where a record is expected but no attempt was made.
//
// Thread safety: the record is a plain value, its functions are pure. `kill`, `killAndConfirm`
// and `killAndReap` block the calling thread; the child is used by that thread alone (its holder,
// under the core slot lock). `terminateVerifiedCore` is stateless; any number of threads may call
// it at once. Call it without holding the core slot lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/result.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_services.h"

namespace tavrune::owner {

// Defined in core_launch.h, which includes this header for the record below.
class CoreChild;

// --- The record ---

struct PlatformFailure {
  std::optional<std::int32_t> osCode;
  std::string message;
  friend bool operator==(const PlatformFailure&, const PlatformFailure&) = default;
};

// The failure as a record keeps it: the code when it has one, and its full text.
[[nodiscard]] PlatformFailure platformFailure(const Error& error);

struct NotAttemptedBudget {
  friend bool operator==(NotAttemptedBudget, NotAttemptedBudget) = default;
};
struct Accepted {
  friend bool operator==(Accepted, Accepted) = default;
};
struct KillError {
  PlatformFailure failure;
  friend bool operator==(const KillError&, const KillError&) = default;
};
using KillCall = std::variant<NotAttemptedBudget, Accepted, KillError>;

struct NotObserved {
  friend bool operator==(NotObserved, NotObserved) = default;
};
struct ConfirmedExit {
  friend bool operator==(ConfirmedExit, ConfirmedExit) = default;
};
struct WaitTimeout {
  friend bool operator==(WaitTimeout, WaitTimeout) = default;
};
struct TryWaitError {
  PlatformFailure failure;
  friend bool operator==(const TryWaitError&, const TryWaitError&) = default;
};
using TerminalState = std::variant<NotObserved, ConfirmedExit, WaitTimeout, TryWaitError>;

struct TerminationRecord {
  KillCall killCall;
  TerminalState terminal;
  std::uint64_t effectiveBudget = 0;

  [[nodiscard]] bool exitConfirmed() const {
    return std::holds_alternative<ConfirmedExit>(terminal);
  }
  friend bool operator==(const TerminationRecord&, const TerminationRecord&) = default;
};

// Whole milliseconds of `budget`, truncated; zero for a negative budget.
[[nodiscard]] std::uint64_t budgetMillis(std::chrono::nanoseconds budget);

[[nodiscard]] nlohmann::json terminationRecordJson(const TerminationRecord& record);
[[nodiscard]] nlohmann::json terminationRecordJson(const std::optional<TerminationRecord>& record);

// --- A child the service holds ---

inline constexpr std::chrono::milliseconds kKillPollInterval{20};
inline constexpr std::chrono::milliseconds kMinimumKillBudget{20};

[[nodiscard]] Status kill(CoreChild& child);

[[nodiscard]] TerminationRecord killAndConfirm(const platform::Clock& clock, CoreChild& child,
                                               std::chrono::nanoseconds budget);

void killAndReap(CoreChild child);

// --- A core named by its identity ---

enum class TerminationDisposition {
  Terminated,
  NotFound,
  NotOurCore,
  Unverifiable,
  ExitNotConfirmed
};

// "reclaimed", "notFound", "notOurCore", "unverifiable", "exitNotConfirmed".
[[nodiscard]] std::string_view dispositionWireWord(TerminationDisposition disposition);

inline constexpr std::chrono::milliseconds kTerminateWaitFloor{300};
inline constexpr std::chrono::milliseconds kTerminateWaitCap{1500};

[[nodiscard]] TerminationDisposition terminateVerifiedCore(const CoreServices& services,
                                                           const CoreIdentity& identity,
                                                           std::chrono::nanoseconds budget);

}  // namespace tavrune::owner
