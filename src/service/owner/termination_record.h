#pragma once
// `TerminationRecord`: what one attempt to end a core child produced.
//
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
// Thread safety: plain values and pure functions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tavrune::owner {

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

}  // namespace tavrune::owner
