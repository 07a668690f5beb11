#pragma once
// The core's termination: every way a core ends, and the record of an attempt to end one.
//
// A core ends by itself (the slot sees `Exited` from its child's `tryWait`, core_slot.h, and the
// watchdog then releases the child, assembled_watchdog.h); as a child the service holds, within a
// budget and confirmed (`killAndConfirm`: the slot's `takeChildAndConfirm` for owner-start's
// take-over and owner-stop, and `launchOwnedCore` for a child it cannot name) or without a time
// limit (`killAndReap`: the slot's `reapChild`, for the v1 routes and the watchdog's release); or,
// named only by its `CoreIdentity`, once proven to still be an admitted core
// (`terminateVerifiedCore`: owner-start's stale core and owner-stop's reclaim). When the service
// exits no core is ended: the slot is never torn down and the child's handles close with the
// process.
//
// Thread safety: the record is a plain value and its functions are pure. `kill`, `killAndConfirm`
// and `killAndReap` block the calling thread; the child is used by that thread alone (its holder,
// under the core slot lock). `terminateVerifiedCore` is stateless; any number of threads may call
// it at once.
//
// Misuse: do not call `terminateVerifiedCore` while holding the core slot lock. A child passed to
// `kill` or `killAndConfirm` stays with the caller, who still has to release or reap it.
//
// Example (owner-stop's reclaim of a core it does not hold):
//
//   const TerminationDisposition d = terminateVerifiedCore(services, *params.core, budget);
//   verdict.decision.reason = std::string(dispositionWireWord(d));  // "reclaimed", "notFound", ...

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

// What one attempt to end a core child produced. killCall: `NotAttemptedBudget` (the budget was
// too short to try), `Accepted` or `KillError`. terminal: `NotObserved` (nothing was polled),
// `ConfirmedExit`, `WaitTimeout` (still running at the deadline) or `TryWaitError`. A failure
// keeps the platform code as osCode (present exactly when the failure has one) and the rendered
// platform text as message. effectiveBudget: the budget in whole milliseconds.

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

// Compact, keys in byte order; null where a record is expected but no attempt was made:
//   {"effectiveBudget":N,"killCall":K,"terminal":T}
//   K: {"kind":"notAttemptedBudget"} | {"kind":"accepted"}
//      | {"kind":"error","message":"...","osCode":N or null}
//   T: {"kind":"notObserved"} | {"kind":"confirmedExit"} | {"kind":"waitTimeout"}
//      | {"kind":"tryWaitError","message":"...","osCode":N or null}
[[nodiscard]] nlohmann::json terminationRecordJson(const TerminationRecord& record);
[[nodiscard]] nlohmann::json terminationRecordJson(const std::optional<TerminationRecord>& record);

// --- A child the service holds ---

inline constexpr std::chrono::milliseconds kKillPollInterval{20};
inline constexpr std::chrono::milliseconds kMinimumKillBudget{20};

// Asks the process to end (exit code 1). Refused with access denied, the child is polled once: a
// poll that works (ended or still running) counts the kill as done; otherwise the access-denied
// error is returned. Any other refusal is returned.
[[nodiscard]] Status kill(CoreChild& child);

// A budget below kMinimumKillBudget does nothing (`NotAttemptedBudget`, `NotObserved`).
// Otherwise kills, then polls at most kKillPollInterval apart until the child has ended, a poll
// fails or the budget is spent; the last poll may come up to one interval after the deadline.
[[nodiscard]] TerminationRecord killAndConfirm(const platform::Clock& clock, CoreChild& child,
                                               std::chrono::nanoseconds budget);

// Kills (result ignored), waits without a time limit for the end (errors ignored) and releases
// the child. The child has no standard-input handle of its own, so there is none to close.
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

// Ends the process named by `identity` only once it is proven the admitted core: opened with the
// terminate right, its creation time, image path (`pathsMatch`, the path as the platform reports
// it) and digest (`digestWithin`, in the time left) checked, the creation time read again just
// before the terminate. Within `budget`:
//  - `NotFound`: it cannot be opened and is `Gone`, has another creation time, or ended while it
//    was waited for.
//  - `NotOurCore`: another path or digest; neither terminated nor waited for.
//  - `Unverifiable`: not proven (it cannot be opened, a read fails, no terminate right, the digest
//    not in time) and not seen to end by the deadline; never terminated.
//  - `Terminated`: the end seen after the terminate, which waits the time left, at least
//    kTerminateWaitFloor and at most kTerminateWaitCap, so it may return up to 300 ms after the
//    deadline; `ExitNotConfirmed` when the end was not seen then, or the terminate was refused and
//    the process still ran at the deadline.
// The handle is closed before it returns; nothing is logged.
[[nodiscard]] TerminationDisposition terminateVerifiedCore(const CoreServices& services,
                                                           const CoreIdentity& identity,
                                                           std::chrono::nanoseconds budget);

}  // namespace tavrune::owner
